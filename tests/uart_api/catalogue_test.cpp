/*
 * Checks the record types of data_parse.h against the MCU's little-endian wire layout and against
 * the id table of payload lengths. Image builds the expected bytes field by field. TakeIn copies
 * them into a record as the report reader does and proves the record gives them back unchanged.
 * Each test then reads the fields to prove which bytes each one covers. Further tests compare the
 * memory bytes of command records with an Image, look up mcu_report_len and mcu_command_len for
 * every named id and some unnamed ones, and check dock_on_external_power.
 */
#include "data_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// Little-endian wire image written field by field, the way the MCU lays it out.
class Image {
  public:
    // Each writer appends to the end and returns the same Image, so calls chain in wire order.
    Image &u8(uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    // Low byte first, so u16(0x07D0) appends 0xD0 then 0x07; u32 and u64 split the same way, low
    // half first, so every wider value comes out little-endian.
    Image &u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Image &u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Image &u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(v >> 32); }
    // Copies exactly n bytes, zeros included, and adds no terminator; a caller that wants one
    // counts it in n.
    Image &text(const char *s, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            u8(static_cast<uint8_t>(s[i]));
        }
        return *this;
    }
    // Appends n zero bytes, used for padding and unused fields.
    Image &zeros(size_t n) {
        bytes_.insert(bytes_.end(), n, 0);
        return *this;
    }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
};

// IEEE-754 single precision bit patterns of the floats used below.
constexpr uint32_t F_1_5 = 0x3FC00000;   // 1.5
constexpr uint32_t F_M2 = 0xC0000000;    // -2.0
constexpr uint32_t F_0_25 = 0x3E800000;  // 0.25
constexpr uint32_t F_100 = 0x42C80000;   // 100.0
constexpr uint32_t F_M0_5 = 0xBF000000;  // -0.5
constexpr uint32_t F_3 = 0x40400000;     // 3.0
constexpr uint32_t F_0_125 = 0x3E000000; // 0.125

// Takes a payload in as the report reader does (one byte copy) and checks that the record gives
// back the very same bytes.
template <typename T> T TakeIn(const Image &image) {
    // Filling with 0xA5 first means a byte the copy did not reach shows in the comparison below
    // instead of passing as zero.
    T rec;
    // A size mismatch here means the Image and the record disagree about the layout.
    EXPECT_EQ(image.bytes().size(), sizeof(T));
    std::memset(&rec, 0xA5, sizeof(T));
    std::memcpy(&rec, image.bytes().data(), sizeof(T));
    std::vector<uint8_t> back(sizeof(T));
    std::memcpy(back.data(), &rec, sizeof(T));
    // Reading the record back as bytes must give the image unchanged, which proves the record's
    // size and byte layout match the wire.
    EXPECT_EQ(back, image.bytes());
    return rec;
}

TEST(Catalogue, FwInfoVersionBytesSitAt48To50) {
    Image img;
    // Magic, four MD5 words, size, the CRC byte and three text bytes take bytes 0 to 27; the
    // timestamp follows at 28, and the hardware bytes start at 32.
    img.u32(0x11223344).u32(1).u32(2).u32(3).u32(4).u32(0x0001F000).u8(0x7E).text("abc", 3);
    img.u32(0x5F000001);
    // These are 13 hardware bytes (2 + 10 + 1) at 32 to 44, so the three letters fill 45 to 47 and
    // the major version lands at 48.
    img.u8(0x21).u8(0x43).zeros(10).u8(0xF0); // hardware nibbles: bA=1 bB=2 bC=3 bD=4 bZ=15
    // The builder field is 10 bytes with zeros after the name, so EXPECT_STREQ stops inside the
    // field; two zero bytes bring the image to 64.
    img.text("ACD", 3).u8(2).u8(7).u8(19).text("R", 1).text("builder\0\0\0", 10).zeros(2);
    // Checks the Image itself before the record, so a wrong offset in the test data is caught
    // apart from the record.
    ASSERT_EQ(img.bytes()[48], 2);
    ASSERT_EQ(img.bytes()[50], 19);

    FwInfo_st fw = TakeIn<FwInfo_st>(img);
    EXPECT_EQ(fw.stFirmwareBase.u32FirmwareMagic, 0x11223344u);
    EXPECT_EQ(fw.stFirmwareBase.u32FirmwareMd5[3], 4u);
    EXPECT_EQ(fw.stFirmwareBase.u32FirmwareSize, 0x0001F000u);
    EXPECT_EQ(fw.stFirmwareBase.u8FirmwareCrc, 0x7E);
    EXPECT_EQ(fw.stFirmwareVer.FirmwareTs, 0x5F000001u);
    EXPECT_EQ(fw.stFirmwareVer.FirmwareHardware.bA, 1);
    EXPECT_EQ(fw.stFirmwareVer.FirmwareHardware.bB, 2);
    EXPECT_EQ(fw.stFirmwareVer.FirmwareHardware.bC, 3);
    EXPECT_EQ(fw.stFirmwareVer.FirmwareHardware.bD, 4);
    EXPECT_EQ(fw.stFirmwareVer.FirmwareHardware.bY, 0);
    EXPECT_EQ(fw.stFirmwareVer.FirmwareHardware.bZ, 15);
    EXPECT_EQ(fw.stFirmwareVer.FirmwareARCH, 'A');
    EXPECT_EQ(fw.stFirmwareVer.FirmwareProject, 'C');
    EXPECT_EQ(fw.stFirmwareVer.FirmwareDevelpProcess, 'D');
    EXPECT_EQ(fw.stFirmwareVer.FirmwareVerMajor, 2);
    EXPECT_EQ(fw.stFirmwareVer.FirmwareVerMinor, 7);
    EXPECT_EQ(fw.stFirmwareVer.FirmwareVerBuild, 19);
    EXPECT_EQ(fw.stFirmwareVer.FirmwareBuidType, 'R');
    EXPECT_STREQ(fw.stFirmwareVer.FirmwareBuilder, "builder");
}

TEST(Catalogue, HardwareNibblesPairUpLowNibbleFirst) {
    // Every nibble gets its letter's index, so a swapped pair or shifted byte shows.
    Hardware_u hw{};
    // Byte i carries nibble index 2i in its low half and 2i+1 in its high half, cut to four bits:
    // byte 0 is 0x10, and byte 12 is 0x98 (24 and 25 masked to 8 and 9).
    for (int i = 0; i < 13; ++i) {
        hw.aHardware[i] = static_cast<uint8_t>(((2 * i + 1) & 0xF) << 4 | ((2 * i) & 0xF));
    }
    const uint8_t got[26] = {hw.bA, hw.bB, hw.bC, hw.bD, hw.bE, hw.bF, hw.bG, hw.bH, hw.bI,
                             hw.bJ, hw.bK, hw.bL, hw.bM, hw.bN, hw.bO, hw.bP, hw.bQ, hw.bR,
                             hw.bS, hw.bT, hw.bU, hw.bV, hw.bW, hw.bX, hw.bY, hw.bZ};
    for (int i = 0; i < 26; ++i) {
        // Letters past P wrap: bQ, index 16, must read 0.
        EXPECT_EQ(got[i], i & 0xF) << "field b" << static_cast<char>('A' + i);
    }

    Hardware_u set{};
    set.bM = 0x9;
    set.bN = 0x6;
    set.bZ = 0xC;
    // bM and bN are letters 12 and 13 and share byte 6, bM in the low nibble, so 9 and 6 give
    // 0x69; bZ, letter 25, is the high nibble of byte 12 and gives 0xC0 with bY left zero.
    EXPECT_EQ(set.aHardware[6], 0x69);
    EXPECT_EQ(set.aHardware[12], 0xC0);
}

TEST(Catalogue, GyroOdoFloatsOdometersAndStampAt56) {
    // Ten floats and two 32-bit odometers take bytes 0 to 47, the speed 48 to 51, four unused
    // bytes 52 to 55, and the 64-bit stamp 56 to 63.
    Image img;
    img.u32(F_1_5).u32(F_M2).u32(F_0_25);              // acc
    img.u32(F_100).u32(F_M0_5).u32(F_3);               // gyro
    img.u32(F_0_125).u32(F_0_25).u32(F_M2).u32(F_1_5); // quat x y z w
    // 0xFFFFFFFF in the signed odometer reads as -1.
    img.u32(0xFFFFFFFF).u32(123456);                   // odo -1, 123456
    img.u32(F_M0_5).zeros(4);                          // speed, gap
    img.u64(0x0123456789ABCDEFull);

    GyroOdo_st g = TakeIn<GyroOdo_st>(img);
    EXPECT_EQ(g.acc[0], 1.5f);
    EXPECT_EQ(g.acc[1], -2.0f);
    EXPECT_EQ(g.acc[2], 0.25f);
    EXPECT_EQ(g.gyro[0], 100.0f);
    EXPECT_EQ(g.gyro[2], 3.0f);
    EXPECT_EQ(g.quat[0], 0.125f);
    EXPECT_EQ(g.quat[3], 1.5f);
    EXPECT_EQ(g.odo[0], -1);
    EXPECT_EQ(g.odo[1], 123456);
    EXPECT_EQ(g.actual_VL, -0.5f);
    EXPECT_EQ(g.ts, 0x0123456789ABCDEFll);
}

TEST(Catalogue, SmallReportRecords) {
    Bat_st bat =
        TakeIn<Bat_st>(Image().u16(16420).u16(0xFE0C).u8(87).u8(1).u8(2).u8(3).u8(4).u8(0));
    EXPECT_EQ(bat.u16VolVal, 16420);
    EXPECT_EQ(bat.u16IVal, 0xFE0C);
    EXPECT_EQ(bat.u8Soc, 87);
    EXPECT_EQ(bat.u8ChrgStatus, 1);
    EXPECT_EQ(bat.u8VolStatus, 2);
    EXPECT_EQ(bat.u8TmpStatus, 3);
    EXPECT_EQ(bat.u8CurrStatus, 4);

    // 0xFF38 read as signed 16-bit is -200, and 0x9C read as signed 8-bit is -100; six bytes, as
    // in the id table.
    Motor_st fan = TakeIn<Motor_st>(Image().u16(0xFF38).u16(350).u8(5).u8(0x9C));
    EXPECT_EQ(fan.s16Spd, -200);
    EXPECT_EQ(fan.u16IVal, 350);
    EXPECT_EQ(fan.u8MotorStatus, 5);
    EXPECT_EQ(fan.s8Duty, -100);

    // 0xF6 as a signed duty is -10, while 0x81 in the unsigned status stays 0x81.
    Wheel_st wheel = TakeIn<Wheel_st>(Image().u16(120).u16(130).u8(0xF6).u8(10).u8(0x81).u8(2));
    EXPECT_EQ(wheel.u16LIVal, 120);
    EXPECT_EQ(wheel.u16RIVal, 130);
    EXPECT_EQ(wheel.s8LDuty, -10);
    EXPECT_EQ(wheel.s8RDuty, 10);
    EXPECT_EQ(wheel.u8LStatus, 0x81);
    EXPECT_EQ(wheel.u8RStatus, 2);

    // Three zero bytes follow the id, so the 32-bit stamp starts at offset 4, eight bytes in all.
    McuBlackBox_st bb = TakeIn<McuBlackBox_st>(Image().u8(BBEVENTMCU_DISCHARGE).zeros(3).u32(77));
    EXPECT_EQ(bb.u8Id, BBEVENTMCU_DISCHARGE);
    EXPECT_EQ(bb.u32Ts, 77u);

    // Four thresholds, two floats, three signed calibration bytes and one last byte make the 20
    // bytes of COMM_CALI_INFO_ID; 0xFF reads as -1 and 0x80 as -128.
    FacCaliInfo_st cali = TakeIn<FacCaliInfo_st>(Image()
                                                     .u16(100)
                                                     .u16(200)
                                                     .u16(300)
                                                     .u16(400)
                                                     .u32(F_1_5)
                                                     .u32(F_M0_5)
                                                     .u8(0xFF)
                                                     .u8(2)
                                                     .u8(0x80)
                                                     .u8(0));
    EXPECT_EQ(cali.u16CliffThreshold[0], 100);
    EXPECT_EQ(cali.u16CliffThreshold[3], 400);
    EXPECT_EQ(cali.f32WSCali, 1.5f);
    EXPECT_EQ(cali.f32GyroSensRatio, -0.5f);
    EXPECT_EQ(cali.s8AccCali[0], -1);
    EXPECT_EQ(cali.s8AccCali[1], 2);
    EXPECT_EQ(cali.s8AccCali[2], -128);

    // All ones but the lowest bit is -2 as a signed 64-bit stamp.
    McuTs_st ts = TakeIn<McuTs_st>(Image().u64(0xFFFFFFFFFFFFFFFEull));
    EXPECT_EQ(ts.ts, -2);

    PKGItem_st pkg = TakeIn<PKGItem_st>(Image().u8(1).u8(200));
    EXPECT_EQ(pkg.u8Request, 1);
    EXPECT_EQ(pkg.u8Index, 200);
}

TEST(Catalogue, SysModeMagicAndBootVersion) {
    // The magic is 7 bytes counting its terminating zero, so with the mode byte the record is the
    // 8 bytes that RPT_SYS_MODE_ID carries.
    SysMode_st mode = TakeIn<SysMode_st>(Image().text("sys_md", 7).u8(SYS_MODE_BIT));
    EXPECT_EQ(std::memcmp(mode.au8Magic, SYS_MODE_MAGIC, SYS_MODE_MAGIC_LEN), 0);
    EXPECT_EQ(mode.u8Mode, SYS_MODE_BIT);

    BootVer_st boot = TakeIn<BootVer_st>(
        Image().u8(0x3C).u8(0xC3).u8(0x5A).u8(0x5A).u32(1600000000).u8(1).u8(2).u8(3).u8(4));
    EXPECT_EQ(boot.u32Magic, BOOT_VER_MAGIC);
    EXPECT_EQ(boot.u32Ts, 1600000000u);
    EXPECT_EQ(boot.u8Major, 1);
    EXPECT_EQ(boot.u8Minor, 2);
    EXPECT_EQ(boot.u8Build, 3);
    EXPECT_EQ(boot.u8Type, 4);

    // Seven magic bytes with no terminator plus one value byte make 8 in all, as UPGRADE_ID
    // reports.
    Upgrade_st up = TakeIn<Upgrade_st>(Image().text("upgrade", 7).u8(9));
    EXPECT_EQ(std::memcmp(up.magic, UPGRADE_MAGIC, UPGRADE_MAGIC_LEN), 0);
    EXPECT_EQ(up.u8Val, 9);
}

TEST(Catalogue, SensorViews) {
    // One 2-byte value is seen four ways: whole, whole again through S1, as two bytes through S2,
    // and as four nibbles through S4.
    struct Case {
        uint8_t lo, hi;
        uint16_t whole;
        uint8_t left, right;    // S2
        uint8_t lb, rb, lf, rf; // S4
    };
    const Case cases[] = {
        {0x00, 0x00, 0x0000, 0, 0, 0, 0, 0, 0},
        {0x01, 0x00, 0x0001, 1, 0, 1, 0, 0, 0},
        {0x00, 0x01, 0x0100, 0, 1, 0, 0, 1, 0},
        {0x21, 0x43, 0x4321, 0x21, 0x43, 1, 2, 3, 4},
        {0xF0, 0x0F, 0x0FF0, 0xF0, 0x0F, 0, 15, 15, 0},
    };
    // The cases fix the order: 0x21 0x43 gives lb=1, rb=2, lf=3, rf=4, so the low byte holds LB
    // low and RB high, the high byte holds LF low and RF high, and u8L is the low byte.
    for (const Case &c : cases) {
        Sensor_u s = TakeIn<Sensor_u>(Image().u8(c.lo).u8(c.hi));
        SCOPED_TRACE(c.whole);
        EXPECT_EQ(s.u16Val, c.whole);
        EXPECT_EQ(s.S1.u16Val, c.whole);
        EXPECT_EQ(s.S2.u8L, c.left);
        EXPECT_EQ(s.S2.u8R, c.right);
        EXPECT_EQ(s.S4.u4LB, c.lb);
        EXPECT_EQ(s.S4.u4RB, c.rb);
        EXPECT_EQ(s.S4.u4LF, c.lf);
        EXPECT_EQ(s.S4.u4RF, c.rf);
    }
}

TEST(Catalogue, KeyByteSplitsIntoValueAndIndex) {
    struct Case {
        uint8_t byte;
        uint8_t value, index;
    };
    const Case cases[] = {
        {0x01, START_STOP_SHORT, 0},
        {0x42, START_STOP_LONG, 1},
        {0x8A, COMPOSITE_DOWN, 2},
        {0xC7, COMPOSITE_DOCK_BACK_3, 3},
        {0xFF, 0x3F, 3},
    };
    // The low six bits are the value and the top two the index: 0x8A is 10 001010, index 2 and
    // value 10; 0xFF gives 0x3F and 3.
    for (const Case &c : cases) {
        Key_u key = TakeIn<Key_u>(Image().u8(c.byte));
        EXPECT_EQ(key.stKey.b6Val, c.value) << std::hex << int(c.byte);
        EXPECT_EQ(key.stKey.b2Index, c.index) << std::hex << int(c.byte);
        EXPECT_EQ(key.u8RptKeyVal, c.byte);
    }
}

TEST(Catalogue, CommandRecordsBuildTheirWireImage) {
    // Command records are sent as their memory bytes, so each must already equal its wire image:
    // here 12 bytes of two floats and an int32.
    WheelSpd_st spd{};
    spd.fLineSpd = 0.25f;
    spd.fAngularSpd = -0.5f;
    spd.s32Force = 1;
    std::vector<uint8_t> got(sizeof spd);
    std::memcpy(got.data(), &spd, sizeof spd);
    EXPECT_EQ(got, Image().u32(F_0_25).u32(F_M0_5).u32(1).bytes());

    CmdLed_st led{};
    // Three signed bytes per action; -1 shows as 0xFF, and the expected bytes fix LED_WHITE and
    // LED_BLINK at 3 and LED_RED and LED_TURNON at 1.
    led.stAct = {LED_WHITE, LED_BLINK, 3};
    led.stPostAct = {LED_RED, LED_TURNON, -1};
    got.resize(sizeof led);
    std::memcpy(got.data(), &led, sizeof led);
    EXPECT_EQ(got, Image().u8(3).u8(3).u8(3).u8(1).u8(1).u8(0xFF).bytes());

    SysMode_st mode{};
    std::memcpy(mode.au8Magic, SYS_MODE_MAGIC, SYS_MODE_MAGIC_LEN);
    // The expected image puts SYS_MODE_SHUTDOWN on the wire as the byte 6, after the 7-byte magic.
    mode.u8Mode = SYS_MODE_SHUTDOWN;
    got.resize(sizeof mode);
    std::memcpy(got.data(), &mode, sizeof mode);
    EXPECT_EQ(got, Image().text("sys_md", 7).u8(6).bytes());
}

TEST(Catalogue, PayloadLengthsOfTheIdTable) {
    struct Case {
        uint8_t id;
        int rpt, cmd;
    };
    // Lengths as the MCU's id table gives them.
    const Case cases[] = {
        {RPT_FW_INFO_ID, 64, MCU_LEN_NONE},
        {RPT_SYS_MODE_ID, 8, MCU_LEN_NONE},
        {RPT_SN_ID, 32, MCU_LEN_NONE},
        {RPT_ERROR_ID, 4, MCU_LEN_NONE},
        {RPT_KEY_ID, 1, MCU_LEN_NONE},
        {RPT_GYRO_ODO_ID, 64, MCU_LEN_NONE},
        {RPT_BATTERY_INFO_ID, 10, MCU_LEN_NONE},
        {RPT_SWITCH_ENABLED_MASK_ID, 4, MCU_LEN_NONE},
        {RPT_TEST_INFO_ID, 8, MCU_LEN_NONE},
        {RPT_BLACKBOX_ID, 8, MCU_LEN_NONE},
        {RPT_PN_ID, 32, MCU_LEN_NONE},
        {RPT_DEV_INFO_ID, 16, MCU_LEN_NONE},
        {RPT_RTC_ID, 4, MCU_LEN_NONE},
        {RPT_DOCK_VOL_ID, 2, MCU_LEN_NONE},
        {RPT_NAV_CACHE_DATA_ID, MCU_LEN_NONE, MCU_LEN_NONE},
        {RPT_AP_CACHE_BUFF_ID, MCU_LEN_NONE, MCU_LEN_NONE},
        {RPT_CHARGING_CYCLE_ID, MCU_LEN_ANY, MCU_LEN_NONE},
        {RPT_STATUS_DOCK_ID, 2, MCU_LEN_NONE},
        {RPT_STATUS_BUMPER_ID, 2, MCU_LEN_NONE},
        {RPT_STATUS_DROP_ID, 2, MCU_LEN_NONE},
        {RPT_STATUS_CLIFF_ID, 2, MCU_LEN_NONE},
        {RPT_STATUS_DUSTIN_ID, 2, MCU_LEN_NONE},
        {RPT_STATUS_GYRO_CLI_ID, 1, MCU_LEN_NONE},
        {RPT_RANGE_WALL_ID, 2, MCU_LEN_NONE},
        {RPT_RANGE_ULTRA_ID, 2, MCU_LEN_NONE},
        {RPT_MOTOR_FAN_INFO_ID, 6, MCU_LEN_NONE},
        {RPT_MOTOR_WHEEL_INFO_ID, 8, MCU_LEN_NONE},
        {RPT_MOTOR_BRUSH_INFO_ID, 6, MCU_LEN_NONE},
        {RPT_MOTOR_SWEEP_INFO_ID, 6, MCU_LEN_NONE},
        {CMD_SET_SYS_MODE_ID, MCU_LEN_NONE, 8},
        {CMD_SET_DEV_SWITCH_ID, MCU_LEN_NONE, 4},
        {CMD_SET_LED_MODE_ID, MCU_LEN_NONE, 6},
        {CMD_SET_ODO_CLEAN_ID, MCU_LEN_NONE, 0},
        {CMD_SET_GYRO_CLI_ID, MCU_LEN_NONE, 1},
        {CMD_SENT_MAINBOARD_TEMP_ID, MCU_LEN_NONE, MCU_LEN_NONE},
        {CMD_SET_CHARGE_ID, MCU_LEN_NONE, 1},
        {CMD_SET_RTC_ID, MCU_LEN_NONE, 4},
        {CMD_SET_LED_LEVEL_ID, MCU_LEN_NONE, 1},
        {CMD_SET_MOTOR_WHEEL_SPD_ID, MCU_LEN_NONE, 12},
        {CMD_SET_MOTOR_FAN_SPD_ID, MCU_LEN_NONE, 2},
        {CMD_SET_MOTOR_BRUSH_PARA_ID, MCU_LEN_NONE, 2},
        {CMD_SET_MOTOR_SWEEP_PARA_ID, MCU_LEN_NONE, 2},
        {CMD_SET_DEBUG_ID, MCU_LEN_NONE, 4},
        {COMM_PKGINDEXITEM_ID, 2, MCU_LEN_NONE},
        {COMM_ANSWER_ID, 1, MCU_LEN_NONE},
        {COMM_TS_ID, 8, MCU_LEN_NONE},
        {COMM_HEART_BEAT_ID, MCU_LEN_ANY, 4},
        {COMM_MIDNIGHT_RESET_ID, MCU_LEN_ANY, MCU_LEN_NONE},
        {COMM_CALI_INFO_ID, 20, 0},
        {COMM_BOOT_VER_ID, 12, 0},
        {COMM_SESSION_ID, 4, 4},
        {COMM_REPLY_TAG_ID, 4, 4},
        {UPGRADE_ID, 8, MCU_LEN_NONE},
        {SPECIAL_FACTORY_ID, MCU_LEN_ANY, MCU_LEN_ANY},
        {SPECIAL_LOG_ID, MCU_LEN_ANY, MCU_LEN_NONE},
        {SPECIAL_LOG_SAVE_WITH_TS_ID, MCU_LEN_ANY, MCU_LEN_NONE},
        {SPECIAL_SECRET_CODE_ID, MCU_LEN_ANY, 0},
        // Ids without a name.
        {0, MCU_LEN_NONE, MCU_LEN_NONE},
        {5, MCU_LEN_NONE, MCU_LEN_NONE},
        {141, MCU_LEN_NONE, MCU_LEN_NONE},
        {178, MCU_LEN_NONE, MCU_LEN_NONE},
        {255, MCU_LEN_NONE, MCU_LEN_NONE},
    };
    // Each id is looked up in both directions, with MCU_LEN_NONE where the id is not used in that
    // direction.
    for (const Case &c : cases) {
        EXPECT_EQ(mcu_report_len(c.id), c.rpt) << "id " << int(c.id);
        EXPECT_EQ(mcu_command_len(c.id), c.cmd) << "id " << int(c.id);
    }

    // Every GET request goes without payload and is never a report.
    for (uint8_t id : {128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139,
                       140, 144, 145, 146, 147, 148, 149, 160, 161, 162, 163}) {
        EXPECT_EQ(mcu_command_len(id), 0) << "id " << int(id);
        EXPECT_EQ(mcu_report_len(id), MCU_LEN_NONE) << "id " << int(id);
    }
}

TEST(Catalogue, LengthTableHasEachIdOnce) {
    // Compares every pair of rows, so a duplicate id fails with both row numbers named.
    for (size_t i = 0; i < std::size(MCU_ITEM_LENS); ++i) {
        for (size_t j = i + 1; j < std::size(MCU_ITEM_LENS); ++j) {
            EXPECT_NE(MCU_ITEM_LENS[i].id, MCU_ITEM_LENS[j].id) << "rows " << i << ", " << j;
        }
    }
}

TEST(Catalogue, DockOnExternalPower) {
    // Values outside the named constants are covered too: 4 counts as on external power, 3 and
    // 0x0101 do not.
    EXPECT_FALSE(dock_on_external_power(STATUS_DOCK_DC_OFF));
    EXPECT_TRUE(dock_on_external_power(STATUS_DOCK_IN));
    EXPECT_FALSE(dock_on_external_power(STATUS_DOCK_AC_OFF));
    EXPECT_FALSE(dock_on_external_power(3));
    EXPECT_TRUE(dock_on_external_power(4));
    EXPECT_FALSE(dock_on_external_power(0x0101));
}

} // namespace
