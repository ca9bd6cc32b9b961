/*
 * Drives the wheels, the fan, sweep and brush motors and a few MCU settings from the keyboard.
 * thr_move_fn enables all switches and sends two requests. Then, in each round, it zeros the wheel
 * and motor speeds and reads one key, with an arrow escape sequence folded into its final letter.
 * apply_key updates the MoveConsole, and send_round packs a wheel item plus any pending setting
 * items into one package. Only a movement key sets the wheel speed again after the reset, so a
 * released key leads to a zero-speed package in the next round.
 */
#include "thread/ThreadMove.h"

#include "common_api/ApiKey.h"
#include "common_api/ApiLog.h"
#include "common_api/ApiSwitch.h"
#include "common_mcu.h"
#include "data_parse.h"
#include "uart_api.h"

#include <cstdint>
#include <cstring>

// Read fresh on every 'f' or 't' press, so a changed value takes effect on the next press; 'g' and
// q/Q send zeros regardless.
int fan_speed = 0;
int brush_speed = 0;
int sweep_speed = 0;
// temp_v is used for straight moves (negated going back) and temp_w as the angular speed of a turn
// (negated for right). temp_v_when_w is the line speed during a turn, signed by the last straight
// direction.
float temp_v = 0.0f;
float temp_w = 0.0f;
float temp_v_when_w = 0.0f;

PidItem_st stPidItem_Move = {
    .name = "MoveThread",
    .eThreadType = PthreadType_MOVE,
    .thread_func = thr_move_fn,
};

namespace {

// Key-poll time-out, and so the length of an idle round. 21 empty polls in a row, about 630 ms,
// trigger the extra stop.
constexpr int MOVE_KEY_TIMEOUT_MS = 30;
// After this many empty polls in a row the wheels get one more stop, in case the release of a
// key was lost between terminal and console.
constexpr int IDLE_POLLS_BEFORE_STOP = 20;
// Capacity of one round's item buffer; each item takes its payload plus 2 header bytes.
constexpr int MOVE_PACKAGE_SIZE = 128;

// Arrow keys arrive as ESC '[' (or ESC 'O') and one of these letters; the whole sequence is
// read in one round and only the letter is acted on.
constexpr char KEY_ESC = '\x1b';
constexpr char KEY_CSI = '[';
constexpr char KEY_SS3 = 'O';
// The rest of an escape sequence is sent with its ESC; this only bridges a slow line.
constexpr int ESC_SEQUENCE_WAIT_MS = 10;
constexpr char KEY_UP = 'A';
constexpr char KEY_DOWN = 'B';
constexpr char KEY_RIGHT = 'C';
constexpr char KEY_LEFT = 'D';
// Space stops the wheels without force; the loop also substitutes it once after the idle limit.
constexpr char KEY_STOP = ' ';

constexpr const char *MOVE_HELP[] = {
    "\nsupport key contrl when test move runtime:\n",
    "    h        print help\n",
    "    w        go front\n",
    "    s        go back\n",
    "    a        turn left\n",
    "    d        trun right\n",
    "    z        force stop move\n",
    "    x        force/normal mode\n",
    "    UP       force go front\n",
    "    LEFT     force turn left\n",
    "    RIGHT    force turn rigth\n",
    "    DOWN     force go back\n",
    "    b        disable/enable mcu_heartbeat\n",
    "    f        start fan sweep and brush\n",
    "    t        start fan,set sweep and brush inversion\n",
    "    g        stop fan sweep and brush\n",
    "    o        open all switch\n",
    "    c        close all switch\n",
    "    e        set mcu print debug log\n",
    "    l        set mcu disable/enable charging\n",
    "    n        open invensence self calibration\n",
    "    m        close invensence self calibration\n",
    "\n",
};

// Debug selections in the order "+" steps through them, with their log lines.
struct DebugStep_st {
    uint32_t mask;
    const char *text;
};
// '+' advances debug_step modulo 4, so presses select CLIFF, MOTORS, FAN, CLOSE ALL and then wrap.
// The console starts on the last entry, so the first press selects CLIFF.
constexpr DebugStep_st DEBUG_STEPS[] = {
    {.mask = DEBUG_CLIFF, .text = "Set Debug CLIFF\n"},
    {.mask = DEBUG_MOTORS, .text = "Set Debug MOTORS\n"},
    {.mask = DEBUG_FAN_SPD, .text = "Set Debug FAN\n"},
    {.mask = DEBUG_CLOSE_ALL, .text = "Set Debug CLOSE ALL\n"},
};

// The items of one round, appended in the order the MCU expects them.
class ItemList {
  public:
    // Appends the id byte, the length byte and then the payload; used_ grows by len + 2.
    void add(uint8_t id, const void *payload, uint8_t len) {
        buf_[used_++] = id;
        buf_[used_++] = len;
        std::memcpy(buf_ + used_, payload, len);
        used_ += len;
    }
    const uint8_t *data() const { return buf_; }
    int size() const { return used_; }

  private:
    uint8_t buf_[MOVE_PACKAGE_SIZE];
    int used_ = 0;
};

// State kept across rounds. wheel, fan, sweep and brush are zeroed at the top of every round. Each
// *_pending flag carries one setting into the next send_round, and build_package clears the flag
// once it packs that item.
struct MoveConsole {
    // +1 or -1, the last straight direction. Turns multiply temp_v_when_w by it, so a turn pressed
    // after 's' runs backwards.
    int direction = 1;
    // 0 or 1, toggled by 'x'; letter movement keys send it as their force.
    int force_mode = 0;
    // Set by every wheel command, stops included. build_package clears it after packing a
    // zero-speed wheel item, and this flag decides whether the wheel item is acknowledged.
    bool moving = false;
    bool quit = false;
    // Empty polls in a row. It stops counting at 21, so the substituted stop is sent only once per
    // idle spell.
    int idle_polls = 0;
    // Last key apply_key accepted. A repeat of it, as from a held key, still acts but skips most
    // log lines.
    char last_key = KEY_STOP;
    bool heartbeat_on = false; // nothing sent yet counts as off, so the first press enables
    size_t debug_step = sizeof(DEBUG_STEPS) / sizeof(DEBUG_STEPS[0]) - 1; // all off
    bool charging = true;
    uint8_t gyro_cal = 0;

    WheelSpd_st wheel{};
    MotorSpd_st fan{};
    MotorSpd_st sweep{};
    MotorSpd_st brush{};

    bool heartbeat_pending = false;
    bool debug_pending = false;
    bool motors_pending = false;
    bool gyro_pending = false;
    bool charge_pending = false;
};

// Narrows a speed to the signed byte the motor items carry; values in -128..127 pass unchanged.
int8_t percent(int value) {
    return static_cast<int8_t>(value);
}

// Marks the console as moving even for a zero speed, so a stop goes out with an acknowledgement
// requested.
void set_wheel(MoveConsole *con, float line, float angular, int force) {
    con->wheel.fLineSpd = line;
    con->wheel.fAngularSpd = angular;
    con->wheel.s32Force = force;
    con->moving = true;
}

void set_motors(MoveConsole *con, int fan, int sweep, int brush) {
    con->fan.s8Value = percent(fan);
    con->sweep.s8Value = percent(sweep);
    con->brush.s8Value = percent(brush);
    con->motors_pending = true;
}

// Keys that steer the wheels. An arrow key forces the command in the round it is first seen.
void apply_wheel_key(MoveConsole *con, char key, bool changed) {
    // Example: holding UP sends force 1 in the first round, when changed is true. Later repeats
    // have changed false and send force_mode instead.
    bool arrow = key == KEY_UP || key == KEY_DOWN || key == KEY_LEFT || key == KEY_RIGHT;
    int force = arrow && changed ? 1 : con->force_mode;
    switch (key) {
    case 'w':
    case KEY_UP:
        con->direction = 1;
        set_wheel(con, temp_v, 0.0f, force);
        if (changed) {
            APP_LOG(LOG_LVL_DEV, "front:\tset speed %2.2f,force=%u\n", con->wheel.fLineSpd,
                    static_cast<unsigned>(force));
        }
        break;
    case 's':
    case KEY_DOWN:
        con->direction = -1;
        set_wheel(con, -temp_v, 0.0f, force);
        if (changed) {
            APP_LOG(LOG_LVL_DEV, "back:\tset speed %2.2f,force=%u\n", con->wheel.fLineSpd,
                    static_cast<unsigned>(force));
        }
        break;
    case 'a':
    case KEY_LEFT:
        // A turn keeps the last straight direction: after 's', direction is -1, so the line speed
        // is -temp_v_when_w while the angular speed stays temp_w.
        set_wheel(con, static_cast<float>(con->direction) * temp_v_when_w, temp_w, force);
        if (changed) {
            APP_LOG(LOG_LVL_DEV, "left:\tset speed v=%2.2f,w=%2.2f,force=%u\n", con->wheel.fLineSpd,
                    con->wheel.fAngularSpd, static_cast<unsigned>(force));
        }
        break;
    case 'd':
    case KEY_RIGHT:
        set_wheel(con, static_cast<float>(con->direction) * temp_v_when_w, -temp_w, force);
        if (changed) {
            APP_LOG(LOG_LVL_DEV, "right:\tset speed v=%2.2f,w=%2.2f,force=%u\n",
                    con->wheel.fLineSpd, con->wheel.fAngularSpd, static_cast<unsigned>(force));
        }
        break;
    default:
        break;
    }
}

// Applies one key; false for a key the console does not know.
bool apply_key(MoveConsole *con, char key) {
    // An empty poll (key 0) hits default and returns without touching last_key. So a key pressed
    // again after only empty polls still counts as unchanged and logs nothing.
    bool changed = key != con->last_key;
    switch (key) {
    case 'w':
    case KEY_UP:
    case 's':
    case KEY_DOWN:
    case 'a':
    case KEY_LEFT:
    case 'd':
    case KEY_RIGHT:
        apply_wheel_key(con, key, changed);
        break;
    case 'z':
        // Zero speed with force 1, whatever force_mode is.
        set_wheel(con, 0.0f, 0.0f, 1);
        if (changed) {
            APP_LOG(LOG_LVL_DEV, "Quick stop\n");
        }
        break;
    case KEY_STOP:
        set_wheel(con, 0.0f, 0.0f, 0);
        if (changed) {
            APP_LOG(LOG_LVL_DEV, "stop:\n");
        }
        break;
    case 'x':
        // The toggle happens on every press, but the log line only when the previous key was
        // different.
        con->force_mode = con->force_mode != 0 ? 0 : 1;
        if (changed) {
            APP_LOG(LOG_LVL_DEV, "%s Mode\n", con->force_mode != 0 ? "Force" : "Normal");
        }
        break;
    case 'b':
        // Each press flips the state and queues one heartbeat item carrying HEARTBEAT_ON or
        // HEARTBEAT_OFF.
        con->heartbeat_on = !con->heartbeat_on;
        con->heartbeat_pending = true;
        APP_LOG(LOG_LVL_DEV, "%s",
                con->heartbeat_on ? "enable heartbeat\n" : "disable heartbeat\n");
        break;
    case '+':
        con->debug_step = (con->debug_step + 1) % (sizeof(DEBUG_STEPS) / sizeof(DEBUG_STEPS[0]));
        con->debug_pending = true;
        APP_LOG(LOG_LVL_DEV, "%s", DEBUG_STEPS[con->debug_step].text);
        break;
    case 'f':
        set_motors(con, fan_speed, sweep_speed, brush_speed);
        APP_LOG(LOG_LVL_DEV, "sent fan=%d,sweep=%d,brush=%d\n", fan_speed, sweep_speed,
                brush_speed);
        break;
    case 't':
        // Sweep and brush reversed, as for unwinding a tangled brush.
        set_motors(con, fan_speed, -sweep_speed, -brush_speed);
        APP_LOG(LOG_LVL_DEV, "sent fan=%d,sweep=%d,brush=%d\n", fan_speed, -sweep_speed,
                -brush_speed);
        break;
    case 'g':
        set_motors(con, 0, 0, 0);
        APP_LOG(LOG_LVL_DEV, "set fan speed = sweep speed=brush speed=0\n");
        break;
    case 'o':
        // Switches are set through the switch API at once, not through the round's package.
        enable_switch_all();
        if (changed) {
            APP_LOG(LOG_LVL_DEV, "Enable all dev\n");
        }
        break;
    case 'c':
        disable_switch_all();
        if (changed) {
            APP_LOG(LOG_LVL_DEV, "Disable all dev\n");
        }
        break;
    case 'n':
    case 'm':
        // Both keys queue a gyro item: 'n' sends 1 and 'm' sends 0.
        con->gyro_cal = key == 'n' ? 1 : 0;
        con->gyro_pending = true;
        if (changed) {
            APP_LOG(LOG_LVL_DEV, "%s",
                    key == 'n' ? "Enable gyro self calibration\n"
                               : "Disable gyro self calibration\n");
        }
        break;
    case 'l':
        // Starts true, so the first press queues a disable.
        con->charging = !con->charging;
        con->charge_pending = true;
        APP_LOG(LOG_LVL_DEV, "%sCharging\n", con->charging ? "En" : "Dis");
        break;
    case 'h':
        print_move_help_info();
        break;
    case 'q':
    case 'Q':
        // Stops the wheels and motors in this round's package. The loop breaks at the top of the
        // next round, after this package has gone out.
        set_wheel(con, 0.0f, 0.0f, 0);
        set_motors(con, 0, 0, 0);
        con->quit = true;
        APP_LOG(LOG_LVL_DEV, "set fan speed = sweep speed=brush speed=0\n");
        break;
    default:
        return false;
    }
    // Only recognized keys reach this line, so unknown keys never become last_key.
    con->last_key = key;
    return true;
}

// Builds the round's package; returns whether it asks the MCU for an acknowledgement.
bool build_package(MoveConsole *con, ItemList *items) {
    bool ack = false;
    // The wheel item goes into every package, zeros included, so the MCU receives a stop as soon
    // as movement keys stop.
    items->add(CMD_SET_MOTOR_WHEEL_SPD_ID, &con->wheel, sizeof(con->wheel));
    if (con->moving) {
        // The first round after a movement carries an acknowledged stop; later ones need none.
        ack = true;
        // Example: a 'w' round sends speed with ack and keeps moving set. The next empty round
        // sends zero speed, still with ack, and clears moving, so later idle rounds go without
        // ack.
        if (con->wheel.fLineSpd == 0.0f && con->wheel.fAngularSpd == 0.0f) {
            con->moving = false;
        }
    }
    if (con->heartbeat_pending) {
        HeartBeat_st beat = {.u32HeartBeatInterval =
                                 con->heartbeat_on ? HEARTBEAT_ON : HEARTBEAT_OFF};
        items->add(COMM_HEART_BEAT_ID, &beat, sizeof(beat));
        con->heartbeat_pending = false;
        ack = true;
    }
    if (con->debug_pending) {
        // Cleared first, so the new selection replaces whatever debug output was on.
        DebugPara_st clear = {.u32Mask = DEBUG_CLOSE_ALL};
        DebugPara_st select = {.u32Mask = DEBUG_STEPS[con->debug_step].mask};
        items->add(CMD_SET_DEBUG_ID, &clear, sizeof(clear));
        items->add(CMD_SET_DEBUG_ID, &select, sizeof(select));
        con->debug_pending = false;
        // Logs only the new selection's mask, not the clear sent before it.
        APP_LOG(LOG_LVL_DEV, "sent Debug %d\n", static_cast<int>(select.u32Mask));
    }
    if (con->motors_pending) {
        items->add(CMD_SET_MOTOR_FAN_SPD_ID, &con->fan, sizeof(con->fan));
        items->add(CMD_SET_MOTOR_SWEEP_PARA_ID, &con->sweep, sizeof(con->sweep));
        items->add(CMD_SET_MOTOR_BRUSH_PARA_ID, &con->brush, sizeof(con->brush));
        con->motors_pending = false;
        ack = true;
    }
    if (con->gyro_pending) {
        GyroCli_st cli = {.enable = con->gyro_cal};
        items->add(CMD_SET_GYRO_CLI_ID, &cli, sizeof(cli));
        con->gyro_pending = false;
        ack = true;
    }
    if (con->charge_pending) {
        // Sent as 1 or 0 in a single byte.
        Charge_st charge = {.u8Enable = static_cast<uint8_t>(con->charging ? 1 : 0)};
        items->add(CMD_SET_CHARGE_ID, &charge, sizeof(charge));
        con->charge_pending = false;
        ack = true;
    }
    return ack;
}

// ack asks the MCU for a reply. Only a failure that had asked for one is logged, with the send
// time and the wait. An unacknowledged failure goes unnoticed.
void send_round(MoveConsole *con) {
    ItemList items;
    bool ack = build_package(con, &items);
    unsigned long long ts = GetCurTimeMs();
    int ret = sent_package(items.data(), items.size(), ack ? 1 : 0);
    if (ret < 0 && ack) {
        unsigned long long done = GetCurTimeMs();
        APP_LOG(LOG_LVL_ERR, "sent ts:%llu, wait %llu,ret=%d,timewait=%lld\n", ts, done, ret,
                static_cast<long long>(done - ts));
    }
}

// One key of a round. A held arrow key must steer every round like a held letter, so its
// sequence must not spread over three rounds with stops in between.
char read_key(void) {
    // Example: UP arrives as ESC '[' 'A' and comes back as 'A', which apply_key treats as KEY_UP.
    char key = GetConsoleKey(MOVE_KEY_TIMEOUT_MS);
    if (key != KEY_ESC) {
        return key;
    }
    char next = GetPressedKey(ESC_SEQUENCE_WAIT_MS);
    if (next != KEY_CSI && next != KEY_SS3) {
        // ESC followed by some other byte returns that byte and drops the ESC. ESC followed by
        // nothing returns ESC.
        return next != 0 ? next : key;
    }
    char final_byte = GetPressedKey(ESC_SEQUENCE_WAIT_MS);
    // A missing final byte returns ESC, which apply_key rejects, so that round sends only the
    // zeroed wheel item.
    return final_byte != 0 ? final_byte : key;
}

// Sends an item with no payload and asks for acknowledgement; a failure is logged and not retried.
void send_request(uint8_t id) {
    int ret = sent_cmd(id, 0, nullptr, 1);
    if (ret < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%d:sent cmd 0x%x error(%s)\n", __func__, __LINE__,
                static_cast<unsigned>(id), errno2str(ret));
    }
}

} // namespace

void print_move_help_info(void) {
    for (const char *line : MOVE_HELP) {
        APP_LOG(LOG_LVL_DEV, "%s", line);
    }
}

int thr_move_fn(void) {
    APP_LOG(LOG_LVL_NOTICE, "%s begin\n", __func__);
    print_move_help_info();
    // Every device switch is on before the first round; 'c' can later turn them all off.
    enable_switch_all();
    send_request(CMD_SET_ODO_CLEAN_ID);
    send_request(CMD_GET_SWITCH_ENABLED_MASK_ID);

    MoveConsole con;
    while (g_exit_process.load() == 0) {
        // Reset every round so a speed lasts one round only; moving, the pending flags and the
        // toggles persist.
        con.wheel = WheelSpd_st{};
        con.fan = MotorSpd_st{};
        con.sweep = MotorSpd_st{};
        con.brush = MotorSpd_st{};
        // Checked before reading, so the q/Q round's stop package has already gone out.
        if (con.quit) {
            break;
        }
        char key = read_key();
        if (key == 0) {
            // Counting stops at 21. The 21st empty poll in a row is replaced by a space, and any
            // real key resets the count.
            if (con.idle_polls <= IDLE_POLLS_BEFORE_STOP) {
                con.idle_polls++;
                if (con.idle_polls > IDLE_POLLS_BEFORE_STOP) {
                    key = KEY_STOP;
                }
            }
        } else {
            con.idle_polls = 0;
        }
        // The result is ignored: an unknown key just leaves the round's zero speeds to be sent.
        apply_key(&con, key);
        // A package goes out every round, idle or not, at most about every 30 ms plus any
        // escape-sequence waits.
        send_round(&con);
    }
    APP_LOG(LOG_LVL_NOTICE, "write_process exited!\n");
    return 0;
}
