// The text that reports what the charging worker recorded.
#include "fac_bit/ap/charging_case.h"

#include "common_mcu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// SetUp stores known readings into the shared atomics soc, vol, cur_min and cur_max that the
// formatter prints. TearDown zeroes all four so later tests start from nothing.
class ChargingInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        soc.store(87);
        vol.store(16532);
        cur_min.store(0);
        cur_max.store(1200);
    }
    void TearDown() override {
        for (std::atomic<int> *value : {&soc, &vol, &cur_min, &cur_max}) {
            value->store(0);
        }
    }
};

TEST_F(ChargingInfo, FormatsTheRecordedValues) {
    char buffer[128];
    memset(buffer, 'x', sizeof(buffer));
    ASSERT_EQ(bit_test_charging_result_info(buffer, sizeof(buffer)), 0);
    // vol is printed as volts with three decimals: 16532 becomes "16.532V".
    EXPECT_STREQ(buffer, "soc,87,vol,16.532V,current_min,0mA,current_max,1200mA;\n");
    // The rest of the buffer is cleared, not left as it was.
    EXPECT_EQ(buffer[sizeof(buffer) - 1], '\0');
}

// Twelve bytes hold eleven characters plus the terminator, so the text stops at "soc,87,vol,".
TEST_F(ChargingInfo, ShortBufferKeepsAString) {
    char buffer[12];
    ASSERT_EQ(bit_test_charging_result_info(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(std::string(buffer), "soc,87,vol,");
}

TEST_F(ChargingInfo, NullBufferIsRefused) {
    EXPECT_EQ(bit_test_charging_result_info(nullptr, 64), ERR_PARA);
}

} // namespace
