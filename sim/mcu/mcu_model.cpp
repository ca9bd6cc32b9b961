/*
 * Models the MCU. handle_item takes each received item and routes it by id and payload: upgrade
 * items go to the loader state machine in loader_item, empty requests to report, factory text to
 * factory_text and the scripted answers of answer_for, and set commands into the model's fields.
 * control applies operator commands that change state or emit records directly. Every record the
 * MCU sends is appended to an Outbox as an id, a length byte and the payload. The loader_ flag
 * silences periodic reports and most commands, sensors_ activations release gated answers,
 * switch_mask_ holds back periodic reports, muted_ holds back every report, and the caller passes
 * now_ms to each timed method.
 */
#include "mcu_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fw_image.h"
#include "uart_api.h"

namespace sim_mcu {

namespace {

constexpr uint32_t ALL_DEVICES = 0x1FFE;
constexpr uint32_t FIRMWARE_TS = 1700000000u;
constexpr size_t FIRMWARE_IMAGE_LEN = 2048;
// These are the replies to factory text; answer_for picks one of the last three, by prefix, for a
// command that has no answer.
constexpr const char *NOT_COMPLETED = "-457;\n";
constexpr const char *PASS = "0;\n";
constexpr const char *BIT_INVALID_CMD = "-452;\n";
constexpr const char *AT_INVALID_CMD = "-402;\n";
constexpr const char *INVALID_ID = "-2;\n";
// In a scripted answer: the number of answers this command has had, this one included.
constexpr const char *ANSWER_COUNT = "{n}";
// Bounds both the TESTINFO byte index and the hex length that the testinfo command expects, two
// digits per byte.
constexpr int TESTINFO_BYTES = sizeof(TestInfo_st);

// Reports that stop when their device is switched off.
struct SwitchGate {
    uint8_t id;
    uint32_t device;
};
// Ids absent from this table always count as switched on.
constexpr SwitchGate SWITCH_GATES[] = {
    {RPT_GYRO_ODO_ID, SWITCH_GYRO},          {RPT_BATTERY_INFO_ID, SWITCH_BAT},
    {RPT_STATUS_BUMPER_ID, SWITCH_BUMPER},   {RPT_STATUS_DROP_ID, SWITCH_DROP},
    {RPT_STATUS_CLIFF_ID, SWITCH_CLIFF},     {RPT_STATUS_DUSTIN_ID, SWITCH_DUSTIN},
    {RPT_RANGE_WALL_ID, SWITCH_WALL},        {RPT_RANGE_ULTRA_ID, SWITCH_ULTRASONIC},
    {RPT_MOTOR_FAN_INFO_ID, SWITCH_FAN},     {RPT_MOTOR_WHEEL_INFO_ID, SWITCH_WHEEL_ODO},
    {RPT_MOTOR_BRUSH_INFO_ID, SWITCH_BRUSH}, {RPT_MOTOR_SWEEP_INFO_ID, SWITCH_SWEEP},
};

// GET request -> the report it asks for.
struct GetRow {
    uint8_t get;
    uint8_t report;
};
// Looked up only for items with an empty payload; the first matching row wins.
constexpr GetRow GET_ROWS[] = {
    {CMD_GET_FW_INFO_ID, RPT_FW_INFO_ID},
    {CMD_GET_SYS_MODE_ID, RPT_SYS_MODE_ID},
    {CMD_GET_SN_ID, RPT_SN_ID},
    {CMD_GET_BAT_INFO_ID, RPT_BATTERY_INFO_ID},
    {CMD_GET_SWITCH_ENABLED_MASK_ID, RPT_SWITCH_ENABLED_MASK_ID},
    {CMD_GET_TEST_INFO_ID, RPT_TEST_INFO_ID},
    {CMD_GET_PN_ID, RPT_PN_ID},
    {CMD_GET_DEV_INFO_ID, RPT_DEV_INFO_ID},
    {CMD_GET_RTC_ID, RPT_RTC_ID},
    {CMD_GET_NAV_CACHE_DATA_ID, RPT_NAV_CACHE_DATA_ID},
    {CMD_GET_AP_CACHE_BUFF_ID, RPT_AP_CACHE_BUFF_ID},
    {CMD_GET_ERROR_ID, RPT_ERROR_ID},
    {CMD_GET_STATUS_DOCK_ID, RPT_STATUS_DOCK_ID},
    {CMD_GET_STATUS_BUMPER_ID, RPT_STATUS_BUMPER_ID},
    {CMD_GET_STATUS_DROP_ID, RPT_STATUS_DROP_ID},
    {CMD_GET_STATUS_CLIFF_ID, RPT_STATUS_CLIFF_ID},
    {CMD_GET_STATUS_DUSTIN_ID, RPT_STATUS_DUSTIN_ID},
    {CMD_GET_GYRO_CLI_STAT_ID, RPT_STATUS_GYRO_CLI_ID},
    {CMD_GET_MOTOR_FAN_INFO_ID, RPT_MOTOR_FAN_INFO_ID},
    {CMD_GET_MOTOR_WHEEL_INFO_ID, RPT_MOTOR_WHEEL_INFO_ID},
    {CMD_GET_MOTOR_BRUSH_INFO_ID, RPT_MOTOR_BRUSH_INFO_ID},
    {CMD_GET_MOTOR_SWEEP_INFO_ID, RPT_MOTOR_SWEEP_INFO_ID},
    // Empty requests answered with the record of the same id.
    {COMM_CALI_INFO_ID, COMM_CALI_INFO_ID},
    {COMM_BOOT_VER_ID, COMM_BOOT_VER_ID},
    {SPECIAL_SECRET_CODE_ID, SPECIAL_SECRET_CODE_ID},
};
// Sent together for CMD_GET_ALL_STATUS_ID, regardless of the switch mask.
constexpr uint8_t ALL_STATUS_REPORTS[] = {RPT_STATUS_DOCK_ID,   RPT_STATUS_BUMPER_ID,
                                          RPT_STATUS_DROP_ID,   RPT_STATUS_CLIFF_ID,
                                          RPT_STATUS_DUSTIN_ID, RPT_STATUS_GYRO_CLI_ID};

// Sensors that the operator triggers, and the report each one changes.
struct SensorRow {
    const char *name;
    uint8_t report;
};
// The constructor makes an inactive sensors_ entry for each name, and the sensor command accepts
// no other name. Several names share one report, which then carries all of them.
constexpr SensorRow SENSORS[] = {
    {"bumper_l", RPT_STATUS_BUMPER_ID}, {"bumper_r", RPT_STATUS_BUMPER_ID},
    {"drop_l", RPT_STATUS_DROP_ID},     {"drop_r", RPT_STATUS_DROP_ID},
    {"cliff_fl", RPT_STATUS_CLIFF_ID},  {"cliff_fr", RPT_STATUS_CLIFF_ID},
    {"cliff_bl", RPT_STATUS_CLIFF_ID},  {"cliff_br", RPT_STATUS_CLIFF_ID},
    {"dustbin", RPT_STATUS_DUSTIN_ID},  {"wall", RPT_RANGE_WALL_ID},
    {"ultra", RPT_RANGE_ULTRA_ID},
};
// These are the wall and ultrasonic ranges reported while the sensor is active (near) or not
// (far).
constexpr uint16_t WALL_NEAR_MM = 20;
constexpr uint16_t WALL_FAR_MM = 300;
constexpr uint16_t ULTRA_NEAR_MM = 50;
constexpr uint16_t ULTRA_FAR_MM = 800;
// The dock voltage reported while dock_on_external_power holds for the dock status.
constexpr uint16_t DOCK_CONTACT_MV = 19000;

// Default answers: every MCU test the tool sends passes; the sensor tests wait until their
// sensor has been triggered.
struct AnswerRow {
    const char *command;
    const char *gate;
};
// Every row answers PASS; a non-empty gate makes answer_for hold the reply until that sensor has
// fired.
constexpr AnswerRow DEFAULT_ANSWERS[] = {
    {"AT#FOURTESTRET?%", ""},
    {"AT#TESTINFO=5,1%", ""},
    {"AT#TESTINFO=5,2%", ""},
    {"AT#TESTINFO=5,3%", ""},
    {"AT#LED=0%", ""},
    {"AT#LED=1%", ""},
    {"AT#LED=2%", ""},
    {"AT#LED=3%", ""},
    {"AT#LED=4%", ""},
    {"AT#RETEST%", ""},
    {"AT#FAN=0,50%", ""},
    {"AT#BRUSH=0,50%", ""},
    {"AT#SWEEP=0,50%", ""},
    {"AT#IMU%", ""},
    {"AT#CLIFFDROP=1%", ""},
    {"AT#WHEELOC=0,1,500%", ""},
    {"AT#WHEELOC=0,0,500%", ""},
    {"AT#BRUSHOC=0,50%", ""},
    {"AT#SWEEPOC=0,50%", ""},
    {"AT#WHEEL=0,1,500%", ""},
    {"AT#WHEEL=0,0,500%", ""},
    {"AT#RESET5V0A=100%", ""},
    {"AT+RESET5V0A=100%", ""},
    {"AT+EXFAC%", ""},
    {"AT#DBXON=0,5%", "dustbin"},
    {"AT#DBXON=1,5%", "dustbin"},
    {"AT#BUMPER1=0,2%", "bumper_r"},
    {"AT#BUMPER0=0,1%", "bumper_l"},
    {"AT#BUMPER1=1,2%", "bumper_r"},
    {"AT#BUMPER0=1,1%", "bumper_l"},
    {"AT#WALLSENSOR=0%", "wall"},
    {"AT#WALLSENSOR=1%", "wall"},
    {"AT#ULTRASONIC=0%", "ultra"},
    {"AT#ULTRASONIC=1%", "ultra"},
    {"AT#DROPL=1,3%", "drop_l"},
    {"AT#DROPR=1,4%", "drop_r"},
    {"AT#CLIFFM=1,1%", "cliff_fl"},
    {"AT#CLIFFM=1,2%", "cliff_fr"},
    {"AT#CLIFFM=1,3%", "cliff_bl"},
    {"AT#CLIFFM=1,4%", "cliff_br"},
};

struct ModeName {
    const char *name;
    uint8_t mode;
};
constexpr ModeName MODE_NAMES[] = {
    {"normal", SYS_MODE_NORMAL},     {"idle", SYS_MODE_IDLE},
    {"factory", SYS_MODE_FACTORY},   {"bit", SYS_MODE_BIT},
    {"auto_bit", SYS_MODE_AUTO_BIT}, {"app_test", SYS_MODE_APP_TEST},
    {"shutdown", SYS_MODE_SHUTDOWN},
};

// Uses base 0, so 0x and leading-zero octal forms are read too. The limit is inclusive, and an
// empty or partly numeric text is refused.
bool parse_uint(const std::string &text, unsigned long max, unsigned long *out) {
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || value > max) {
        return false;
    }
    *out = value;
    return true;
}

// Little-endian, whatever the host's byte order.
uint32_t load_le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Zero-fills first, so a shorter text is padded and a longer one is cut at the field's size.
void set_text(Sn_st &field, const std::string &text) {
    std::memset(&field, 0, sizeof(field));
    std::memcpy(field.as8SN, text.data(),
                text.size() < sizeof(field) ? text.size() : sizeof(field));
}

// Splits "a|b|c" at bars that are not escaped; escapes stay for unescape().
std::vector<std::string> split_texts(const std::string &joined) {
    std::vector<std::string> texts(1);
    for (size_t i = 0; i < joined.size(); ++i) {
        if (joined[i] == '\\' && i + 1 < joined.size()) {
            texts.back() += joined.substr(i, 2);
            ++i;
        } else if (joined[i] == '|') {
            texts.emplace_back();
        } else {
            texts.back() += joined[i];
        }
    }
    for (std::string &text : texts) {
        text = unescape(text);
    }
    return texts;
}

// Gives ok alone, or ok followed by one space and the extra text.
std::string ok(const std::string &extra = {}) {
    return extra.empty() ? "ok" : "ok " + extra;
}

} // namespace

// Payloads longer than MCU_ITEM_PAYLOAD_MAX are cut. Each record is the id, one length byte and
// the payload bytes, appended in call order.
void Outbox::add(uint8_t id, const void *payload, size_t len) {
    if (len > MCU_ITEM_PAYLOAD_MAX) {
        len = MCU_ITEM_PAYLOAD_MAX;
    }
    items.push_back(id);
    items.push_back(static_cast<uint8_t>(len));
    const uint8_t *p = static_cast<const uint8_t *>(payload);
    items.insert(items.end(), p, p + len);
}

// \n, \r, \t and \s give newline, carriage return, tab and space; \xHH gives the byte of two hex
// digits, so \x0a is 10. Any other escaped character stands for itself, and a final lone backslash
// is kept. A \x without two characters after it yields nothing.
std::string unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 's':
            out += ' ';
            break;
        case 'x':
            if (i + 2 < text.size()) {
                out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            }
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// Every device in ALL_DEVICES except the gyro starts switched on, so periodic gyro reports wait
// for a switch command.
McuModel::McuModel(uint64_t now_ms) : start_ms_(now_ms), switch_mask_(ALL_DEVICES & ~SWITCH_GYRO) {
    fw_image_.resize(FIRMWARE_IMAGE_LEN);
    // Fills the image with a pattern computed from each index; seal_firmware then takes the header
    // and this image together.
    for (size_t i = 0; i < fw_image_.size(); ++i) {
        fw_image_[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    FirmwareVer_st &ver = fw_.stFirmwareVer;
    ver.FirmwareTs = FIRMWARE_TS;
    for (size_t i = 0; i < sizeof(ver.FirmwareHardware.aHardware); ++i) {
        ver.FirmwareHardware.aHardware[i] = static_cast<uint8_t>(0x10 + i);
    }
    ver.FirmwareARCH = 'S';
    ver.FirmwareProject = 'V';
    ver.FirmwareDevelpProcess = 'R';
    ver.FirmwareBuidType = 'R';
    std::memcpy(ver.FirmwareBuilder, "sim", 3);
    seal_firmware(MCU_LINK_VER_MAJOR, MCU_LINK_VER_MINOR, 12);

    boot_ = {BOOT_VER_MAGIC, 1690000000u, 1, 2, 3, 0};
    set_text(sn_, "SIMSN0000000001");
    set_text(pn_, "SIMPN-0001");
    dev_.u8HwId = 1;
    dev_.u8GyroType = DEVINFO_GYRO_BOSCH_BMI160;
    dev_.u8BattType = DEVINFO_BATT_DSY_LG;
    dev_.u8ChrIcType = DEVINFO_CHRIC_BQ24773;
    dev_.u8McuId = DEVINFO_ARCH_STM32;
    cali_ = {{500, 510, 520, 530}, 1.25f, 1.0f, {1, -2, 3}, 0};
    bat_.u16VolVal = 14400;
    bat_.u16IVal = 500;
    bat_.u8Soc = 80;
    imu_.quat[3] = 1.0f;
    for (const SensorRow &row : SENSORS) {
        sensors_[row.name] = Sensor{};
    }
    // The MCU clock starts at the host's time and counts on from now_ms, as mcu_time shows.
    rtc_base_ = utc2mcutime(std::time(nullptr));
    rtc_set_ms_ = now_ms;
    default_answers();
}

// The version is stored before fw_image_seal runs, so that call sees the new numbers along with
// the image.
void McuModel::seal_firmware(uint8_t major, uint8_t minor, uint8_t build) {
    fw_.stFirmwareVer.FirmwareVerMajor = major;
    fw_.stFirmwareVer.FirmwareVerMinor = minor;
    fw_.stFirmwareVer.FirmwareVerBuild = build;
    fw_image_seal(&fw_, fw_image_.data(), static_cast<uint32_t>(fw_image_.size()));
}

// Rebuilds the table from DEFAULT_ANSWERS, so answers set by the answer command are dropped and
// each default starts afresh.
void McuModel::default_answers() {
    answers_.clear();
    for (const AnswerRow &row : DEFAULT_ANSWERS) {
        Answer answer;
        answer.texts = {PASS};
        answer.gate = row.gate;
        answers_[row.command] = answer;
    }
}

// Whole seconds since the clock was set are added: base 1000 set at 5000 ms reads 1002 at 7600 ms.
// A held clock keeps its base.
uint32_t McuModel::mcu_time(uint64_t now_ms) const {
    if (rtc_hold_) {
        return rtc_base_;
    }
    return rtc_base_ + static_cast<uint32_t>((now_ms - rtc_set_ms_) / 1000);
}

bool McuModel::switched_on(uint8_t id) const {
    for (const SwitchGate &gate : SWITCH_GATES) {
        if (gate.id == id) {
            return (switch_mask_ & gate.device) != 0;
        }
    }
    return true;
}

// The all-enable and all-disable values are matched first. Otherwise the device bits of value are
// set when SWITCH_ACTION is present and cleared when it is not, and bits outside ALL_DEVICES are
// ignored.
void McuModel::set_switch(uint32_t value) {
    if (value == SWITCH_ALL_ENABLE) {
        switch_mask_ = ALL_DEVICES;
    } else if (value == SWITCH_ALL_DISABLE) {
        switch_mask_ = 0;
    } else if (value & SWITCH_ACTION) {
        switch_mask_ |= value & ALL_DEVICES;
    } else {
        switch_mask_ &= ~(value & ALL_DEVICES);
    }
}

// Muted ids and ids without a case send nothing; the switch mask and the loader are not checked
// here.
void McuModel::report(uint8_t id, uint64_t now_ms, Outbox &out) {
    if (muted_.count(id) != 0) {
        return;
    }
    auto sensor = [this](const char *name) -> uint8_t { return sensors_[name].active ? 1 : 0; };
    switch (id) {
    case RPT_FW_INFO_ID:
        out.add(id, fw_);
        break;
    case RPT_SYS_MODE_ID: {
        SysMode_st mode{};
        std::memcpy(mode.au8Magic, SYS_MODE_MAGIC, SYS_MODE_MAGIC_LEN);
        mode.u8Mode = mode_;
        out.add(id, mode);
        break;
    }
    case RPT_SN_ID:
        out.add(id, sn_);
        break;
    case RPT_ERROR_ID:
        out.add(id, error_word_);
        break;
    case RPT_GYRO_ODO_ID:
        // The timestamp is milliseconds since the model was built, refreshed on each send.
        imu_.ts = static_cast<int64_t>(now_ms - start_ms_);
        out.add(id, imu_);
        break;
    case RPT_BATTERY_INFO_ID:
        out.add(id, bat_);
        break;
    case RPT_SWITCH_ENABLED_MASK_ID:
        out.add(id, DevSwitch_st{switch_mask_});
        break;
    case RPT_TEST_INFO_ID:
        out.add(id, test_);
        break;
    case RPT_BLACKBOX_ID:
        out.add(id, blackbox_);
        break;
    case RPT_PN_ID:
        out.add(id, pn_);
        break;
    case RPT_DEV_INFO_ID:
        out.add(id, dev_);
        break;
    case RPT_RTC_ID:
        out.add(id, mcu_time(now_ms));
        break;
    case RPT_DOCK_VOL_ID:
        out.add(id, DockVol_st{dock_mv_});
        break;
    case RPT_NAV_CACHE_DATA_ID:
    case RPT_AP_CACHE_BUFF_ID:
        out.add(id, nullptr, 0);
        break;
    case RPT_STATUS_DOCK_ID:
        out.add(id, Sensor_u{dock_});
        break;
    case RPT_STATUS_BUMPER_ID: {
        Sensor_u s{};
        s.S2 = {sensor("bumper_l"), sensor("bumper_r")};
        out.add(id, s);
        break;
    }
    case RPT_STATUS_DROP_ID: {
        Sensor_u s{};
        s.S2 = {sensor("drop_l"), sensor("drop_r")};
        out.add(id, s);
        break;
    }
    case RPT_STATUS_CLIFF_ID: {
        Sensor_u s{};
        // Each sensor has a four-bit slot: back left at bit 0, back right at 4, front left at 8
        // and front right at 12, so front left and back right active together give 0x0110.
        s.u16Val = static_cast<uint16_t>(sensor("cliff_bl") | sensor("cliff_br") << 4 |
                                         sensor("cliff_fl") << 8 | sensor("cliff_fr") << 12);
        out.add(id, s);
        break;
    }
    case RPT_STATUS_DUSTIN_ID:
        out.add(id, Sensor_u{sensor("dustbin")});
        break;
    case RPT_STATUS_GYRO_CLI_ID:
        out.add(id, gyro_cal_);
        break;
    case RPT_RANGE_WALL_ID:
        out.add(id, Distance_st{wall_mm_});
        break;
    case RPT_RANGE_ULTRA_ID:
        out.add(id, Distance_st{ultra_mm_});
        break;
    case RPT_MOTOR_FAN_INFO_ID:
        out.add(id, fan_);
        break;
    case RPT_MOTOR_WHEEL_INFO_ID:
        out.add(id, wheel_);
        break;
    case RPT_MOTOR_BRUSH_INFO_ID:
        out.add(id, brush_);
        break;
    case RPT_MOTOR_SWEEP_INFO_ID:
        out.add(id, sweep_);
        break;
    case COMM_TS_ID:
        out.add(id, McuTs_st{static_cast<int64_t>(now_ms - start_ms_)});
        break;
    case COMM_CALI_INFO_ID:
        out.add(id, cali_);
        break;
    case COMM_BOOT_VER_ID:
        out.add(id, boot_);
        break;
    case SPECIAL_SECRET_CODE_ID:
        out.add(id, secret_.data(), secret_.size());
        break;
    default:
        break;
    }
}

// Sends nothing while the loader runs or while the device is switched off; report still applies
// the mute.
void McuModel::periodic_report(uint8_t id, uint64_t now_ms, Outbox &out) {
    if (!loader_ && switched_on(id)) {
        report(id, now_ms, out);
    }
}

void McuModel::status_changed(uint8_t id, uint64_t now_ms, Outbox &out) {
    periodic_report(id, now_ms, out);
}

// A refused or out-of-range mode leaves mode_ as it was, but the report still goes out, so the
// sender sees the mode that holds.
void McuModel::set_mode(uint8_t mode, Outbox &out) {
    if (!refuse_mode_ && mode <= SYS_MODE_SHUTDOWN) {
        mode_ = mode;
    }
    report(RPT_SYS_MODE_ID, 0, out);
}

// The boot reason goes out once in the mode field; mode_ then returns to normal without another
// report.
void McuModel::restart(uint8_t boot_reason, Outbox &out) {
    mode_ = boot_reason;
    report(RPT_SYS_MODE_ID, 0, out);
    mode_ = SYS_MODE_NORMAL;
}

std::string McuModel::answer_for(const std::string &text) {
    auto it = answers_.find(text);
    if (it == answers_.end()) {
        // With no answer, AT# text gets the BIT error, AT+ text the AT error, and anything else
        // the id error.
        if (text.rfind("AT#", 0) == 0) {
            return BIT_INVALID_CMD;
        }
        return text.rfind("AT+", 0) == 0 ? AT_INVALID_CMD : INVALID_ID;
    }
    Answer &answer = it->second;
    // The first ask arms the gate with the sensor's activation count. NOT_COMPLETED comes back
    // until the sensor is active or has been activated since, and passing the gate disarms it for
    // the next ask. Armed at 2 activations, a sensor 1 command that raises the count to 3 releases
    // the reply.
    if (!answer.gate.empty()) {
        Sensor &gate = sensors_[answer.gate];
        if (!answer.armed) {
            answer.armed = true;
            answer.base = gate.activations;
        }
        if (!gate.active && gate.activations == answer.base) {
            return NOT_COMPLETED;
        }
        answer.armed = false;
    }
    std::string reply = answer.texts[answer.next];
    // Texts are given in order, and the last one repeats from then on.
    if (answer.next + 1 < answer.texts.size()) {
        ++answer.next;
    }
    // A counter makes every answer differ from the one before.
    ++answer.given;
    // Every {n} is replaced with the count including this answer: the third answer to a command
    // turns {n} into 3.
    for (size_t at = reply.find(ANSWER_COUNT); at != std::string::npos;
         at = reply.find(ANSWER_COUNT, at)) {
        reply.replace(at, std::strlen(ANSWER_COUNT), std::to_string(answer.given));
    }
    return reply;
}

void McuModel::factory_text(const std::string &text, Outbox &out) {
    unsigned index = 0;
    unsigned value = 0;
    if (std::sscanf(text.c_str(), "AT#TESTINFO=%u,%u%%", &index, &value) == 2 &&
        index < TESTINFO_BYTES) {
        test_.u8Info[index] = static_cast<uint8_t>(value);
    } else if (std::sscanf(text.c_str(), "AT#LED=%u%%", &value) == 1) {
        front_led_ = static_cast<int>(value);
    } else if (text == "AT+EXFAC%" && mode_ == SYS_MODE_FACTORY) {
        mode_ = SYS_MODE_NORMAL;
    }
    std::string reply = answer_for(text);
    out.add(SPECIAL_FACTORY_ID, reply.data(), reply.size());
}

void McuModel::loader_status(uint8_t status, Outbox &out) {
    Upgrade_st answer{};
    std::memcpy(answer.magic, UPGRADE_MAGIC, UPGRADE_MAGIC_LEN);
    answer.u8Val = status;
    out.add(UPGRADE_ID, answer);
}

// Outside the loader only ENTER is accepted, and it counts as a restart. Inside the loader, BEGIN
// stages a checked header, DATA appends chunks in order, END verifies the whole image before it
// replaces the running one, and EXIT drops any staging; both a successful END and EXIT return to
// the application. Items that fail the head length or magic check get no answer.
void McuModel::loader_item(const uint8_t *payload, int len, uint64_t now_ms, Outbox &out) {
    (void)now_ms;
    if (len < MCU_UPG_HEAD_LEN || std::memcmp(payload, UPGRADE_MAGIC, UPGRADE_MAGIC_LEN) != 0) {
        return;
    }
    // The op byte follows the magic, and data starts after the fixed-length head.
    uint8_t op = payload[UPGRADE_MAGIC_LEN];
    const uint8_t *data = payload + MCU_UPG_HEAD_LEN;
    int n = len - MCU_UPG_HEAD_LEN;
    if (!loader_) {
        if (op != MCU_UPG_OP_ENTER) {
            loader_status(MCU_UPG_ERR_STATE, out);
            return;
        }
        loader_status(MCU_UPG_OK, out);
        loader_ = true;
        staging_ = false;
        ++restarts_;
        return;
    }
    switch (op) {
    case MCU_UPG_OP_ENTER:
        loader_status(MCU_UPG_OK, out);
        break;
    case MCU_UPG_OP_BEGIN: {
        FwInfo_st hdr{};
        // BEGIN carries exactly one FwInfo_st, which must pass fw_header_check; a new BEGIN
        // restarts staging from nothing.
        if (n != static_cast<int>(sizeof(hdr))) {
            loader_status(MCU_UPG_ERR_HEADER, out);
            break;
        }
        std::memcpy(&hdr, data, sizeof(hdr));
        if (fw_header_check(hdr) != 0) {
            loader_status(MCU_UPG_ERR_HEADER, out);
            break;
        }
        staged_hdr_ = hdr;
        staged_.clear();
        staging_ = true;
        loader_status(MCU_UPG_OK, out);
        break;
    }
    case MCU_UPG_OP_DATA: {
        if (!staging_) {
            loader_status(MCU_UPG_ERR_STATE, out);
            break;
        }
        // A chunk is a 4-byte little-endian offset followed by at least one data byte. The offset
        // must equal the number of bytes staged so far, and the total must stay within the
        // header's size: after 256 bytes, the next chunk must start with offset 256.
        if (n < 5 || load_le32(data) != staged_.size() ||
            staged_.size() + static_cast<size_t>(n - 4) >
                staged_hdr_.stFirmwareBase.u32FirmwareSize) {
            loader_status(MCU_UPG_ERR_OFFSET, out);
            break;
        }
        size_t at = staged_.size();
        staged_.insert(staged_.end(), data + 4, data + n);
        if (corrupt_next_chunk_) {
            // A bit flipped in the MCU's flash: only the final check can notice it.
            staged_[at] ^= 0x01;
            corrupt_next_chunk_ = false;
        }
        loader_status(MCU_UPG_OK, out);
        break;
    }
    case MCU_UPG_OP_END:
        if (!staging_) {
            loader_status(MCU_UPG_ERR_STATE, out);
            break;
        }
        // Staging ends before the check, so after a failed END a new BEGIN is needed.
        staging_ = false;
        // A failed check discards the staged bytes but keeps loader mode and the old image.
        if (fw_image_check(staged_hdr_, staged_.data(), staged_.size()) != 0) {
            staged_.clear();
            loader_status(MCU_UPG_ERR_VERIFY, out);
            break;
        }
        fw_ = staged_hdr_;
        fw_image_.swap(staged_);
        staged_.clear();
        loader_status(MCU_UPG_OK, out);
        // The application starts once the answer is out; its boot announcement follows.
        loader_ = false;
        mode_ = SYS_MODE_NORMAL;
        ++restarts_;
        break;
    // EXIT leaves the loader whether or not anything was staged, and keeps the old image.
    case MCU_UPG_OP_EXIT:
        staging_ = false;
        staged_.clear();
        loader_status(MCU_UPG_OK, out);
        // The application starts once the answer is out; its boot announcement follows.
        loader_ = false;
        mode_ = SYS_MODE_NORMAL;
        ++restarts_;
        break;
    default:
        loader_status(MCU_UPG_ERR_STATE, out);
        break;
    }
}

// Order matters: upgrade items come first, then the loader's silence, then empty requests, factory
// text and the odometry reset, and only then the set commands, which need their exact payload
// length.
void McuModel::handle_item(uint8_t id, const uint8_t *payload, int len, uint64_t now_ms,
                           Outbox &out) {
    if (id == UPGRADE_ID) {
        loader_item(payload, len, now_ms, out);
        return;
    }
    if (loader_) {
        // The loader knows no commands; it answers every question with its own report.
        bool question =
            (id >= CMD_GET_FW_INFO_ID && id <= CMD_GET_MOTOR_SWEEP_INFO_ID) ||
            ((id == COMM_CALI_INFO_ID || id == COMM_BOOT_VER_ID || id == SPECIAL_SECRET_CODE_ID) &&
             len == 0);
        // Other items get no answer at all while in the loader.
        if (question) {
            loader_status(MCU_UPG_OK, out);
        }
        return;
    }
    if (len == 0) {
        // fw-silent drops the version request without any reply.
        if (id == CMD_GET_FW_INFO_ID && version_silent_) {
            return;
        }
        // Answers with the six status reports in turn; muted ones are left out.
        if (id == CMD_GET_ALL_STATUS_ID) {
            for (uint8_t report_id : ALL_STATUS_REPORTS) {
                report(report_id, now_ms, out);
            }
            return;
        }
        for (const GetRow &row : GET_ROWS) {
            if (row.get == id) {
                report(row.report, now_ms, out);
                return;
            }
        }
    }
    if (id == SPECIAL_FACTORY_ID && len > 0) {
        factory_text(std::string(reinterpret_cast<const char *>(payload), len), out);
        return;
    }
    // Odometry is cleared whatever the payload length.
    if (id == CMD_SET_ODO_CLEAN_ID) {
        imu_.odo[0] = 0;
        imu_.odo[1] = 0;
        return;
    }
    // A payload whose length differs from mcu_command_len(id) is ignored without reply.
    if (mcu_command_len(id) != len) {
        return;
    }
    switch (id) {
    case CMD_SET_SYS_MODE_ID:
        if (std::memcmp(payload, SYS_MODE_MAGIC, SYS_MODE_MAGIC_LEN) == 0) {
            set_mode(payload[offsetof(SysMode_st, u8Mode)], out);
        }
        break;
    case CMD_SET_DEV_SWITCH_ID:
        set_switch(load_le32(payload));
        break;
    case CMD_SET_LED_MODE_ID:
        std::memcpy(&led_, payload, sizeof(led_));
        break;
    case CMD_SET_GYRO_CLI_ID:
        // Any non-zero byte is stored as 1.
        gyro_cal_ = payload[0] != 0 ? 1 : 0;
        break;
    case CMD_SET_CHARGE_ID:
        charge_ = payload[0];
        break;
    case CMD_SET_RTC_ID:
        // The clock counts on from now_ms, starting at the sent time.
        rtc_base_ = load_le32(payload);
        rtc_set_ms_ = now_ms;
        break;
    case CMD_SET_LED_LEVEL_ID:
        led_level_ = payload[0];
        break;
    case CMD_SET_MOTOR_WHEEL_SPD_ID: {
        std::memcpy(&wheel_cmd_, payload, sizeof(wheel_cmd_));
        // Both wheels get the line speed times 100 as duty, clamped to ±100, so 0.35 gives 35. The
        // angular speed only decides whether current flows.
        float duty = wheel_cmd_.fLineSpd * 100.0f;
        duty = duty > 100.0f ? 100.0f : (duty < -100.0f ? -100.0f : duty);
        wheel_.s8LDuty = static_cast<int8_t>(duty);
        wheel_.s8RDuty = static_cast<int8_t>(duty);
        bool moving = wheel_cmd_.fLineSpd != 0.0f || wheel_cmd_.fAngularSpd != 0.0f;
        wheel_.u16LIVal = moving ? 120 : 0;
        wheel_.u16RIVal = moving ? 120 : 0;
        break;
    }
    case CMD_SET_MOTOR_FAN_SPD_ID:
    case CMD_SET_MOTOR_BRUSH_PARA_ID:
    case CMD_SET_MOTOR_SWEEP_PARA_ID: {
        Motor_st &motor = id == CMD_SET_MOTOR_FAN_SPD_ID      ? fan_
                          : id == CMD_SET_MOTOR_BRUSH_PARA_ID ? brush_
                                                              : sweep_;
        // The signed duty byte sets speed to duty × 100 and current to |duty| × 10: -50 gives
        // -5000 and 500.
        int8_t value = static_cast<int8_t>(payload[0]);
        motor.s8Duty = value;
        motor.s16Spd = static_cast<int16_t>(value * 100);
        motor.u16IVal = static_cast<uint16_t>(value < 0 ? -value * 10 : value * 10);
        break;
    }
    case CMD_SET_DEBUG_ID:
        debug_mask_ = load_le32(payload);
        break;
    case COMM_HEART_BEAT_ID:
        heartbeat_ = load_le32(payload);
        break;
    default:
        break;
    }
}

// Builds the answer to state? as one line of space-separated key=value pairs.
std::string McuModel::state_line(uint64_t now_ms) const {
    const FirmwareVer_st &ver = fw_.stFirmwareVer;
    char line[512];
    std::snprintf(line, sizeof(line),
                  "mode=%u loader=%d fw=%u.%u.%u switch=0x%x led=%d,%d,%d,%d,%d,%d "
                  "led_level=%u front_led=%d debug=0x%x charge=%u gyro_cal=%u heartbeat=0x%x "
                  "rtc=%u wheel=%.3f,%.3f,%d fan=%d brush=%d sweep=%d dock=%u soc=%u "
                  "testinfo5=%u",
                  mode_, loader_ ? 1 : 0, ver.FirmwareVerMajor, ver.FirmwareVerMinor,
                  ver.FirmwareVerBuild, switch_mask_, led_.stAct.color, led_.stAct.operation,
                  led_.stAct.repeat, led_.stPostAct.color, led_.stPostAct.operation,
                  led_.stPostAct.repeat, led_level_, front_led_, debug_mask_, charge_, gyro_cal_,
                  heartbeat_, mcu_time(now_ms), static_cast<double>(wheel_cmd_.fLineSpd),
                  static_cast<double>(wheel_cmd_.fAngularSpd), wheel_cmd_.s32Force, fan_.s8Duty,
                  brush_.s8Duty, sweep_.s8Duty, dock_, bat_.u8Soc, test_.u8Info[5]);
    return line;
}

// words must hold at least the command, and rest must contain the words because it is searched for
// them. An empty return means the command is not known here; errors start with err.
std::string McuModel::control(const std::vector<std::string> &words, const std::string &rest,
                              uint64_t now_ms, Outbox &out) {
    const std::string &cmd = words[0];
    size_t argc = words.size() - 1;
    unsigned long v = 0;
    if (cmd == "key") {
        if (argc != 1 || !parse_uint(words[1], 63, &v)) {
            return "err key needs a value 0..63";
        }
        // The index steps through 0..3 with each press, so repeated presses of one key stay
        // distinct.
        key_index_ = static_cast<uint8_t>((key_index_ + 1) & 3);
        Key_u key{};
        key.stKey.b6Val = static_cast<uint8_t>(v) & 0x3F;
        key.stKey.b2Index = key_index_ & 3;
        out.add(RPT_KEY_ID, key);
        return ok();
    }
    if (cmd == "dock") {
        if (argc != 1 || !parse_uint(words[1], 0xFFFF, &v)) {
            return "err dock needs a status";
        }
        dock_ = static_cast<uint16_t>(v);
        // The dock voltage follows the new status before the report goes out.
        dock_mv_ = dock_on_external_power(dock_) ? DOCK_CONTACT_MV : 0;
        status_changed(RPT_STATUS_DOCK_ID, now_ms, out);
        return ok();
    }
    if (cmd == "battery") {
        // Pairs apply in order; a bad pair returns at once, keeping earlier pairs applied and
        // sending no report.
        for (size_t i = 1; i < words.size(); ++i) {
            size_t eq = words[i].find('=');
            std::string key = words[i].substr(0, eq);
            if (eq == std::string::npos || !parse_uint(words[i].substr(eq + 1), 0xFFFF, &v)) {
                return "err battery takes key=value";
            }
            if (key == "soc") {
                bat_.u8Soc = static_cast<uint8_t>(v);
            } else if (key == "mv") {
                bat_.u16VolVal = static_cast<uint16_t>(v);
            } else if (key == "ma") {
                bat_.u16IVal = static_cast<uint16_t>(v);
            } else if (key == "chrg") {
                bat_.u8ChrgStatus = static_cast<uint8_t>(v);
            } else if (key == "vol") {
                bat_.u8VolStatus = static_cast<uint8_t>(v);
            } else if (key == "tmp") {
                bat_.u8TmpStatus = static_cast<uint8_t>(v);
            } else if (key == "cur") {
                bat_.u8CurrStatus = static_cast<uint8_t>(v);
            } else {
                return "err unknown battery key " + key;
            }
        }
        status_changed(RPT_BATTERY_INFO_ID, now_ms, out);
        return ok();
    }
    if (cmd == "sensor") {
        if (argc != 2 || sensors_.count(words[1]) == 0 || !parse_uint(words[2], 1, &v)) {
            return "err sensor needs a name and 0|1";
        }
        Sensor &s = sensors_[words[1]];
        // Activations count only rising edges, which gated answers compare against.
        if (v != 0 && !s.active) {
            ++s.activations;
        }
        s.active = v != 0;
        // Wall and ultra also move their range to the near or far value.
        if (words[1] == "wall") {
            wall_mm_ = s.active ? WALL_NEAR_MM : WALL_FAR_MM;
        } else if (words[1] == "ultra") {
            ultra_mm_ = s.active ? ULTRA_NEAR_MM : ULTRA_FAR_MM;
        }
        // The report the named sensor belongs to is sent again.
        for (const SensorRow &row : SENSORS) {
            if (words[1] == row.name) {
                status_changed(row.report, now_ms, out);
            }
        }
        return ok();
    }
    if (cmd == "wall" || cmd == "ultra") {
        if (argc != 1 || !parse_uint(words[1], 0xFFFF, &v)) {
            return "err needs millimetres";
        }
        (cmd == "wall" ? wall_mm_ : ultra_mm_) = static_cast<uint16_t>(v);
        status_changed(cmd == "wall" ? RPT_RANGE_WALL_ID : RPT_RANGE_ULTRA_ID, now_ms, out);
        return ok();
    }
    if (cmd == "mode") {
        if (argc != 1) {
            return "err mode needs a name or number";
        }
        // Entering the loader is announced. app restarts with a soft-reset reason only from the
        // loader; otherwise nothing happens.
        if (words[1] == "loader") {
            loader_ = true;
            staging_ = false;
            // Announce the loader as the MCU does after it restarted into it.
            loader_status(MCU_UPG_OK, out);
            return ok();
        }
        if (words[1] == "app") {
            if (loader_) {
                loader_ = false;
                restart(SYS_MODE_RESET_SOFT_ONLY, out);
            }
            return ok();
        }
        bool found = false;
        for (const ModeName &row : MODE_NAMES) {
            if (words[1] == row.name) {
                v = row.mode;
                found = true;
            }
        }
        // Accepts a name or any number up to 255; unlike set_mode, no range or refusal check
        // applies.
        if (!found && !parse_uint(words[1], 255, &v)) {
            return "err unknown mode " + words[1];
        }
        // The mode report goes out even while in the loader.
        mode_ = static_cast<uint8_t>(v);
        report(RPT_SYS_MODE_ID, now_ms, out);
        return ok();
    }
    if (cmd == "boot") {
        if (argc != 1 || !parse_uint(words[1], 255, &v)) {
            return "err boot needs a reason";
        }
        restart(static_cast<uint8_t>(v), out);
        return ok();
    }
    // Three switches share one parser, and each takes 0 or 1.
    if (cmd == "refuse-mode" || cmd == "fw-silent" || cmd == "upgrade-corrupt") {
        if (argc != 1 || !parse_uint(words[1], 1, &v)) {
            return "err needs 0|1";
        }
        (cmd == "refuse-mode" ? refuse_mode_
         : cmd == "fw-silent" ? version_silent_
                              : corrupt_next_chunk_) = v != 0;
        return ok();
    }
    if (cmd == "fw") {
        unsigned major = 0, minor = 0, build = 0;
        char extra = 0;
        // The trailing %c catches text after the build number: 1.2.3x scans four fields and is
        // refused.
        if (argc != 1 ||
            std::sscanf(words[1].c_str(), "%u.%u.%u%c", &major, &minor, &build, &extra) != 3 ||
            major > 255 || minor > 255 || build > 255) {
            return "err fw needs major.minor.build";
        }
        seal_firmware(static_cast<uint8_t>(major), static_cast<uint8_t>(minor),
                      static_cast<uint8_t>(build));
        return ok();
    }
    if (cmd == "sn" || cmd == "pn") {
        // The text after the command is unescaped and cut to the field's size.
        set_text(cmd == "sn" ? sn_ : pn_, unescape(rest));
        return ok();
    }
    if (cmd == "secret") {
        // The secret code record sends this text as it is; only the Outbox cuts its length.
        secret_ = unescape(rest);
        return ok();
    }
    if (cmd == "error") {
        if (argc != 1 || !parse_uint(words[1], 0xFFFFFFFFul, &v)) {
            return "err error needs a number";
        }
        error_word_ = static_cast<uint32_t>(v);
        return ok();
    }
    if (cmd == "answer") {
        if (argc < 2) {
            return "err answer needs a command and texts";
        }
        Answer answer;
        size_t text_word = 2;
        if (words[2].rfind("gate=", 0) == 0) {
            answer.gate = words[2].substr(5);
            if (sensors_.count(answer.gate) == 0) {
                return "err unknown sensor " + answer.gate;
            }
            text_word = 3;
        }
        // The texts are the rest of the line after the command (and the gate), spaces kept.
        size_t at = rest.find(words[1]) + words[1].size();
        if (text_word == 3) {
            at = rest.find(words[2], at) + words[2].size();
        }
        while (at < rest.size() && rest[at] == ' ') {
            ++at;
        }
        // A command with nothing after it is refused.
        if (at >= rest.size()) {
            return "err answer needs texts";
        }
        answer.texts = split_texts(rest.substr(at));
        // Replaces any earlier answer for the command with a fresh one.
        answers_[words[1]] = answer;
        return ok();
    }
    if (cmd == "answer-default") {
        default_answers();
        return ok();
    }
    if (cmd == "log") {
        unsigned long level = 0;
        // The id must lie from SPECIAL_LOG_ID to SPECIAL_LOG_SAVE_WITH_TS_ID.
        if (argc < 2 || !parse_uint(words[1], 255, &v) || v < SPECIAL_LOG_ID ||
            v > SPECIAL_LOG_SAVE_WITH_TS_ID || !parse_uint(words[2], 255, &level)) {
            return "err log needs an id 247..250, a level byte and a text";
        }
        // The text begins one character after the level word; the payload is the level byte
        // followed by the text.
        size_t at = rest.find(words[2], rest.find(words[1]) + words[1].size()) + words[2].size();
        std::string text = at < rest.size() ? unescape(rest.substr(at + 1)) : std::string();
        std::string payload(1, static_cast<char>(level));
        payload += text;
        out.add(static_cast<uint8_t>(v), payload.data(), payload.size());
        return ok();
    }
    if (cmd == "imu") {
        float q[4];
        if (argc != 4) {
            return "err imu needs x y z w";
        }
        for (int i = 0; i < 4; ++i) {
            // strtof is unchecked, so a word that is not a number gives 0.
            q[i] = std::strtof(words[1 + i].c_str(), nullptr);
        }
        std::memcpy(imu_.quat, q, sizeof(q));
        return ok();
    }
    if (cmd == "acc") {
        if (argc != 3) {
            return "err acc needs x y z";
        }
        for (int i = 0; i < 3; ++i) {
            imu_.acc[i] = std::strtof(words[1 + i].c_str(), nullptr);
        }
        return ok();
    }
    if (cmd == "rtc") {
        if (argc < 1 || argc > 2 || !parse_uint(words[1], 0xFFFFFFFFul, &v) ||
            (argc == 2 && words[2] != "hold")) {
            return "err rtc needs a time and maybe hold";
        }
        rtc_base_ = static_cast<uint32_t>(v);
        rtc_set_ms_ = now_ms;
        // With hold, the clock stays at the given time until it is set again.
        rtc_hold_ = argc == 2;
        return ok();
    }
    if (cmd == "testinfo") {
        if (argc != 1 || words[1].size() != 2 * TESTINFO_BYTES) {
            return "err testinfo needs 16 hex digits";
        }
        for (int i = 0; i < TESTINFO_BYTES; ++i) {
            // Each pair of hex digits fills one byte, first pair first.
            test_.u8Info[i] = static_cast<uint8_t>(
                std::strtoul(words[1].substr(2 * static_cast<size_t>(i), 2).c_str(), nullptr, 16));
        }
        return ok();
    }
    if (cmd == "mute") {
        unsigned long on = 0;
        if (argc != 2 || !parse_uint(words[1], 255, &v) || !parse_uint(words[2], 1, &on)) {
            return "err mute needs an id and 0|1";
        }
        if (on != 0) {
            // Muted ids are dropped in report, whatever asked for them.
            muted_[static_cast<uint8_t>(v)] = true;
        } else {
            muted_.erase(static_cast<uint8_t>(v));
        }
        return ok();
    }
    if (cmd == "report") {
        if (argc != 1 || !parse_uint(words[1], 255, &v)) {
            return "err report needs an id";
        }
        // Sends even when the device is switched off or the loader runs, unless the id is muted.
        report(static_cast<uint8_t>(v), now_ms, out);
        return ok();
    }
    if (cmd == "state?") {
        return ok(state_line(now_ms));
    }
    // An empty result means this is not a model command.
    return {};
}

} // namespace sim_mcu
