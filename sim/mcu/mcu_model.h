#pragma once
// The simulated MCU's robot: its state, what it does with each item the AP sends, its reports,
// the scriptable answers to AT texts and the upgrade loader. Link matters (indices, answers,
// timing, loss) belong to the server; this class only turns items into items.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "data_parse.h"

namespace sim_mcu {

// Items to send, back to back.
struct Outbox {
    std::vector<uint8_t> items;
    void add(uint8_t id, const void *payload, size_t len);
    template <typename T> void add(uint8_t id, const T &record) { add(id, &record, sizeof(T)); }
};

class McuModel {
  public:
    explicit McuModel(uint64_t now_ms);

    // One item from the AP.
    void handle_item(uint8_t id, const uint8_t *payload, int len, uint64_t now_ms, Outbox &out);
    // Periodic report of id, if the MCU sends it now (device switched on, application running).
    void periodic_report(uint8_t id, uint64_t now_ms, Outbox &out);
    // A control line of the robot (README.md); returns the reply line without its newline.
    // Returns an empty string when the command is not the robot's.
    std::string control(const std::vector<std::string> &words, const std::string &rest,
                        uint64_t now_ms, Outbox &out);

    bool in_loader() const { return loader_; }
    // Counts the restarts an upgrade operation asked for (into the loader or an application).
    uint32_t restarts() const { return restarts_; }

  private:
    struct Sensor {
        bool active = false;
        uint32_t activations = 0;
    };
    struct Answer {
        std::vector<std::string> texts; // the last one repeats
        size_t next = 0;
        std::string gate; // sensor that must be triggered first, or empty
        bool armed = false;
        uint32_t base = 0;
        uint32_t given = 0; // answers given, for the {n} of a text
    };

    void report(uint8_t id, uint64_t now_ms, Outbox &out);
    void status_changed(uint8_t id, uint64_t now_ms, Outbox &out);
    bool switched_on(uint8_t id) const;
    void set_switch(uint32_t value);
    void set_mode(uint8_t mode, Outbox &out);
    void restart(uint8_t boot_reason, Outbox &out);
    void factory_text(const std::string &text, Outbox &out);
    std::string answer_for(const std::string &text);
    void loader_item(const uint8_t *payload, int len, uint64_t now_ms, Outbox &out);
    void loader_status(uint8_t status, Outbox &out);
    void seal_firmware(uint8_t major, uint8_t minor, uint8_t build);
    void default_answers();
    uint32_t mcu_time(uint64_t now_ms) const;
    std::string state_line(uint64_t now_ms) const;

    uint64_t start_ms_;
    uint8_t mode_ = SYS_MODE_NORMAL;
    bool refuse_mode_ = false;
    bool loader_ = false;
    uint32_t restarts_ = 0;
    bool version_silent_ = false;

    FwInfo_st fw_{};
    std::vector<uint8_t> fw_image_;
    BootVer_st boot_{};
    Sn_st sn_{};
    Sn_st pn_{};
    DevInfo_st dev_{};
    FacCaliInfo_st cali_{};
    TestInfo_st test_{};
    McuBlackBox_st blackbox_{};
    std::string secret_;
    uint32_t error_word_ = 0;

    Bat_st bat_{};
    uint16_t dock_ = STATUS_DOCK_DC_OFF;
    uint16_t dock_mv_ = 0;
    std::map<std::string, Sensor> sensors_;
    uint16_t wall_mm_ = 300;
    uint16_t ultra_mm_ = 800;
    Motor_st fan_{};
    Motor_st brush_{};
    Motor_st sweep_{};
    Wheel_st wheel_{};
    WheelSpd_st wheel_cmd_{};
    GyroOdo_st imu_{};

    uint32_t switch_mask_;
    CmdLed_st led_{};
    uint8_t led_level_ = 0;
    int front_led_ = 0;
    uint32_t debug_mask_ = 0;
    uint8_t charge_ = 1;
    uint8_t gyro_cal_ = 0;
    uint32_t heartbeat_ = HEARTBEAT_ON;
    uint8_t key_index_ = 0;
    uint32_t rtc_base_ = 0;
    uint64_t rtc_set_ms_ = 0;
    bool rtc_hold_ = false; // the clock stands still
    // Reports the MCU never sends (asked for or not).
    std::map<uint8_t, bool> muted_;

    std::map<std::string, Answer> answers_;

    // Upgrade loader.
    bool staging_ = false;
    FwInfo_st staged_hdr_{};
    std::vector<uint8_t> staged_;
    bool corrupt_next_chunk_ = false;
};

// Decodes the escapes of control texts: \n \r \t \\ \| \s (space) \xHH.
std::string unescape(const std::string &text);

} // namespace sim_mcu
