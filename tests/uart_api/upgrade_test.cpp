// Firmware upgrade through the simulated MCU's loader.
#include "mcu_link_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fw_image.h"

namespace {

// This size alone sets how many DATA operations full_conversation expects.
constexpr size_t IMAGE_SIZE = 3000; // 24 pieces, the last one short

class UpgradeTest : public mcu_test::SimMcuLink {
  protected:
    // Writes an image file of version 3.0.build; spoil flips one image byte after sealing.
    std::string write_image(const std::string &name, uint8_t build, bool spoil = false) {
        // Each byte depends on its position and the build, so images of different builds differ
        // throughout.
        std::vector<uint8_t> body(IMAGE_SIZE);
        for (size_t i = 0; i < body.size(); ++i) {
            body[i] = static_cast<uint8_t>(i * 31 + build);
        }
        FwInfo_st hdr{};
        hdr.stFirmwareVer.FirmwareVerMajor = 3;
        hdr.stFirmwareVer.FirmwareVerMinor = 0;
        hdr.stFirmwareVer.FirmwareVerBuild = build;
        std::memcpy(hdr.stFirmwareVer.FirmwareBuilder, "ci", 2);
        // Sealing comes before the spoil, so a spoiled file carries a header that no longer
        // matches its body.
        fw_image_seal(&hdr, body.data(), static_cast<uint32_t>(body.size()));
        if (spoil) {
            body[1234] ^= 0x20;
        }
        // The file is the header's raw bytes followed by the body.
        std::string path = dir_.file(name);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(&hdr), sizeof(hdr));
        out.write(reinterpret_cast<const char *>(body.data()),
                  static_cast<std::streamsize>(body.size()));
        return path;
    }

    int running_build() {
        FwInfo_st fw{};
        int ret = check_version(&fw);
        // Errors from check_version pass through as negative numbers, so a failed read never looks
        // like a build.
        return ret < 0 ? ret : fw.stFirmwareVer.FirmwareVerBuild;
    }

    // Upgrade items the MCU received, by operation.
    std::vector<int> upgrade_ops() {
        std::vector<int> ops;
        for (const sim_mcu::JournalItem &item : sim_.journal(UPGRADE_ID)) {
            // Byte 7 of an upgrade item is taken as its operation. A shorter item shows as -1 so
            // that it still counts.
            ops.push_back(item.payload.size() > 7 ? item.payload[7] : -1);
        }
        return ops;
    }
};

// Lists the operations a complete upgrade sends: ENTER only when the MCU runs its application,
// then BEGIN, one DATA per piece rounded up (3000 bytes giving 24), then END.
std::vector<int> full_conversation(bool enter) {
    std::vector<int> ops;
    if (enter) {
        ops.push_back(MCU_UPG_OP_ENTER);
    }
    ops.push_back(MCU_UPG_OP_BEGIN);
    ops.insert(ops.end(), (IMAGE_SIZE + MCU_UPG_CHUNK - 1) / MCU_UPG_CHUNK, MCU_UPG_OP_DATA);
    ops.push_back(MCU_UPG_OP_END);
    return ops;
}

// The simulator starts at build 12. After the upgrade the MCU reports 13 and is back in normal
// mode.
TEST_F(UpgradeTest, AnImageChangesTheVersionTheMcuReports) {
    ASSERT_EQ(running_build(), 12);
    EXPECT_EQ(upgrade_mcu(write_image("fw13.bin", 13).c_str(), 0), 0);
    EXPECT_EQ(running_build(), 13);
    EXPECT_EQ(upgrade_ops(), full_conversation(true));
    EXPECT_EQ(check_mcu_mode(), SYS_MODE_NORMAL) << "the MCU runs its application again";
}

// An MCU already in its loader gets the same conversation without ENTER.
TEST_F(UpgradeTest, AnMcuWaitingInItsLoaderTakesTheImageDirectly) {
    ASSERT_EQ(control("mode loader"), "ok");
    EXPECT_EQ(upgrade_mcu(write_image("fw14.bin", 14).c_str(), 0), 0);
    EXPECT_EQ(running_build(), 14);
    EXPECT_EQ(upgrade_ops(), full_conversation(false));
}

// Without force, the running build is not sent again. With force, the whole conversation, ENTER
// included, repeats and doubles the count.
TEST_F(UpgradeTest, TheSameFirmwareIsProgrammedAgainOnlyWhenForced) {
    std::string path = write_image("fw15.bin", 15);
    ASSERT_EQ(upgrade_mcu(path.c_str(), 0), 0);
    size_t items = upgrade_ops().size();
    EXPECT_EQ(upgrade_mcu(path.c_str(), 0), 0);
    EXPECT_EQ(upgrade_ops().size(), items) << "nothing sent for the running firmware";
    EXPECT_EQ(upgrade_mcu(path.c_str(), 1), 0);
    EXPECT_EQ(upgrade_ops().size(), 2 * items);
    EXPECT_EQ(running_build(), 15);
}

TEST_F(UpgradeTest, ACorruptedFileIsRefusedBeforeTheMcuIsTouched) {
    // The spoiled file is refused with ERR_CRC even when forced, and no upgrade item reaches the
    // MCU.
    EXPECT_EQ(upgrade_mcu(write_image("bad.bin", 16, true).c_str(), 1), ERR_CRC);
    EXPECT_TRUE(upgrade_ops().empty());
    EXPECT_EQ(running_build(), 12);
}

TEST_F(UpgradeTest, AnImageDamagedInTheMcuIsRefusedByItsLoaderAndTheOldFirmwareRuns) {
    // The loader refuses the damaged image after END, so the conversation ends with EXIT and build
    // 12 still runs.
    ASSERT_EQ(control("upgrade-corrupt 1"), "ok");
    EXPECT_EQ(upgrade_mcu(write_image("fw17.bin", 17).c_str(), 0), ERR_CRC);
    std::vector<int> ops = full_conversation(true);
    ops.push_back(MCU_UPG_OP_EXIT);
    EXPECT_EQ(upgrade_ops(), ops);
    EXPECT_EQ(running_build(), 12);
}

TEST_F(UpgradeTest, UnusableRequestsFailWithTheirCode) {
    test_support::WriteFile(dir_.file("short.bin"), "MCFW");
    struct Case {
        const char *what;
        std::string path;
        const char *setup;
        int expected;
    };
    // The silent-MCU case comes last because it leaves the MCU silent. The path of 129 characters
    // is too long, and the four-byte file is shorter than a header.
    const Case cases[] = {
        {"path too long", "/" + std::string(128, 'a'), "ping", ERR_OVER_SIZE},
        {"no such file", dir_.file("absent.bin"), "ping", ERR_FILE},
        {"shorter than a header", dir_.file("short.bin"), "ping", ERR_CRC},
        {"silent MCU", write_image("fw18.bin", 18), "silent 1", ERR_CANT_GET},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(control(c.setup), "ok") << c.what;
        EXPECT_EQ(upgrade_mcu(c.path.c_str(), 0), c.expected) << c.what;
    }
    // A null path fails with ERR_PARA.
    EXPECT_EQ(upgrade_mcu(nullptr, 0), ERR_PARA);
}

} // namespace
