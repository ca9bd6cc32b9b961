/*
 * Runs a keyboard console that builds one LED command field by field and sends it to the MCU on
 * request. thr_led_fn polls one key per round into a LedConsole. apply_key either writes a color,
 * operation or repeat value from LED_KEYS into the current half (stAct) or the restore half
 * (stPostAct), or handles the control keys c, s, l and h. send_pending then sends the whole
 * command once 's' has marked it. After a successful send the console starts over with an empty
 * command that keys write into the current half. The light level does not wait for 's':
 * step_light_level sends it on its own at once.
 */
#include "thread/ThreadLed.h"

#include "common_api/ApiKey.h"
#include "common_api/ApiLog.h"
#include "common_mcu.h"
#include "data_parse.h"
#include "uart_api.h"

#include <cstdint>

PidItem_st stPidItem_Led = {
    .name = "LedThread",
    .eThreadType = PthreadType_LED,
    .thread_func = thr_led_fn,
};

namespace {

// Each poll waits at most this long, and every loop round, keyed or not, calls send_pending. So a
// refused command is retried at least every 500 ms.
constexpr int LED_KEY_TIMEOUT_MS = 500;
// Each 'l' press adds 10, and any sum above 110 wraps to 0. The cycle is 0, 10, 20, ..., 110, 0,
// and uint8_t never overflows because 110 + 10 still fits.
constexpr uint8_t LED_LEVEL_STEP = 10;
constexpr uint8_t LED_LEVEL_MAX = 110;
// Values that keys '9', '8' and '0' write into the repeat field of the selected half.
constexpr int8_t LED_REPEAT_FOREVER = -1;
constexpr int8_t LED_REPEAT_FOUR = 4;
constexpr int8_t LED_REPEAT_NONE = 0;
// A key read as this byte is no key at all.
constexpr char KEY_NONE_BYTE = static_cast<char>(0xFF);

// Selects the LedStatus_st member a key writes; set_field maps each value to color, operation or
// repeat.
enum class LedField { Color, Operation, Repeat };

// One key that sets a field of the half being composed, with its log lines for the current
// and the restore half.
struct LedKey_st {
    char key;
    LedField field;
    int8_t value;
    const char *cur_text;
    const char *rstr_text;
};

// apply_key searches this table before the control-key switch. A key listed here is handled as a
// field edit and never reaches that switch, so c, s, l and h must stay out of it.
constexpr LedKey_st LED_KEYS[] = {
    {.key = 'n',
     .field = LedField::Color,
     .value = LED_NONE,
     .cur_text = "color none\n",
     .rstr_text = "rstr color none\n"},
    {.key = 'r',
     .field = LedField::Color,
     .value = LED_RED,
     .cur_text = "red color\n",
     .rstr_text = "rstr red color\n"},
    {.key = 'o',
     .field = LedField::Color,
     .value = LED_ORANGE,
     .cur_text = "orange color\n",
     .rstr_text = "rstr orange color\n"},
    {.key = 'w',
     .field = LedField::Color,
     .value = LED_WHITE,
     .cur_text = "white color\n",
     .rstr_text = "rstr white color\n"},
    {.key = '1',
     .field = LedField::Operation,
     .value = LED_TURNON,
     .cur_text = "turn on\n",
     .rstr_text = "rstr turn on\n"},
    {.key = '2',
     .field = LedField::Operation,
     .value = LED_TURNOFF,
     .cur_text = "turn off\n",
     .rstr_text = "rstr turn off\n"},
    {.key = '3',
     .field = LedField::Operation,
     .value = LED_BLINK,
     .cur_text = "blink\n",
     .rstr_text = "rstr blink\n"},
    {.key = '4',
     .field = LedField::Operation,
     .value = LED_FASTBLINK,
     .cur_text = "fastblink\n",
     .rstr_text = "rstr fastblink\n"},
    {.key = '5',
     .field = LedField::Operation,
     .value = LED_BREATH,
     .cur_text = "breath\n",
     .rstr_text = "rstr breath\n"},
    {.key = '6',
     .field = LedField::Operation,
     .value = LED_DEEPBREATH,
     .cur_text = "deepbreath\n",
     .rstr_text = "rstr deepbreath\n"},
    {.key = '0',
     .field = LedField::Repeat,
     .value = LED_REPEAT_NONE,
     .cur_text = "repeat = 0\n",
     .rstr_text = "rstr repeat = 0\n"},
    {.key = '8',
     .field = LedField::Repeat,
     .value = LED_REPEAT_FOUR,
     .cur_text = "repeat = 4\n",
     .rstr_text = "rstr repeat = 4\n"},
    {.key = '9',
     .field = LedField::Repeat,
     .value = LED_REPEAT_FOREVER,
     .cur_text = "repeat = -1\n",
     .rstr_text = "rstr repeat = -1\n"},
};

// Printed one entry per log call by print_led_help_info, at thread start and on 'h'.
constexpr const char *LED_HELP[] = {
    "\n support key contrl when test led runtime:\n",
    "    h        print help info\n",
    "    l        change led light level\n",
    "    s        sent led command\n",
    "    c        change set mode(cur or rstr)\n",
    "\n",
    "    n        none\n",
    "    r        red color\n",
    "    o        orange color\n",
    "    w        white color\n",
    "\n",
    "    1        turn on\n",
    "    2        turn off\n",
    "    3        blink\n",
    "    4        fastblink\n",
    "    5        breath\n",
    "    6        deepbreath\n",
    "\n",
    "    0        set repeat = 0\n",
    "    8        set repeat = 4\n",
    "    9        set repeat = -1\n",
    "\n",
};

// State of one console session: the command being built, which half keys write to, whether a send
// is owed, and the last light level sent (starting at 0, so the first 'l' sends 10).
struct LedConsole {
    CmdLed_st cmd{};
    // false writes stAct and true writes stPostAct; 'c' toggles it, and it returns to false after
    // a successful send.
    bool restore_half = false;
    bool send_pending = false;
    uint8_t level = 0;
};

void set_field(LedStatus_st *half, LedField field, int8_t value) {
    switch (field) {
    case LedField::Color:
        half->color = value;
        break;
    case LedField::Operation:
        half->operation = value;
        break;
    case LedField::Repeat:
        half->repeat = value;
        break;
    }
}

// Example: at level 100 a press sends 110. The next press computes 120, which is above the
// maximum, so 0 is stored and sent instead.
void step_light_level(LedConsole *con) {
    con->level = static_cast<uint8_t>(con->level + LED_LEVEL_STEP);
    if (con->level > LED_LEVEL_MAX) {
        con->level = 0;
    }
    APP_LOG(LOG_LVL_DEV, "Set led light level:%u\n", static_cast<unsigned>(con->level));
    LedLightLevel_st level = {.u8Level = con->level};
    // The level is only a look; a lost one is stepped again by the next key.
    sent_cmd(CMD_SET_LED_LEVEL_ID, sizeof(level), &level, 1);
}

// A LED_KEYS key only edits the command in memory and logs it with the text for the selected half;
// nothing goes out until 's'. Unlisted keys, including the space the loop substitutes for an empty
// poll, reach default and change nothing.
void apply_key(LedConsole *con, char key) {
    for (const LedKey_st &row : LED_KEYS) {
        if (row.key == key) {
            set_field(con->restore_half ? &con->cmd.stPostAct : &con->cmd.stAct, row.field,
                      row.value);
            APP_LOG(LOG_LVL_DEV, "%s", con->restore_half ? row.rstr_text : row.cur_text);
            return;
        }
    }
    switch (key) {
    case 'c':
        con->restore_half = !con->restore_half;
        APP_LOG(LOG_LVL_DEV, "%s", con->restore_half ? "rstr set mode\n" : "cur set mode\n");
        break;
    case 's':
        // Only marks the send; send_pending, called later in the same loop round, does the
        // sending.
        con->send_pending = true;
        APP_LOG(LOG_LVL_DEV, "sent to mcu\n");
        break;
    case 'l':
        step_light_level(con);
        break;
    case 'h':
        print_led_help_info();
        break;
    default:
        break;
    }
}

// Sends the composed command while one is pending; a refused one stays pending and is tried
// again after the next key or time-out.
void send_pending(LedConsole *con) {
    if (!con->send_pending) {
        return;
    }
    // The whole CmdLed_st, both halves, is sent in one command; any negative result counts as
    // refused.
    int ret = sent_cmd(CMD_SET_LED_MODE_ID, sizeof(con->cmd), &con->cmd, 1);
    if (ret < 0) {
        APP_LOG(LOG_LVL_ERR, "%s:%dsent cmd error(%s),retry\n", __func__, __LINE__, errno2str(ret));
        return;
    }
    // On success the pending flag, the half selector and both halves are reset. The next command
    // therefore starts from all-zero fields instead of repeating old ones.
    con->send_pending = false;
    con->restore_half = false;
    con->cmd = CmdLed_st{};
}

} // namespace

void print_led_help_info(void) {
    for (const char *line : LED_HELP) {
        APP_LOG(LOG_LVL_DEV, "%s", line);
    }
}

// Returns 0 whether the loop ended on q/Q or because g_exit_process became non-zero; q/Q does not
// touch g_exit_process.
int thr_led_fn(void) {
    APP_LOG(LOG_LVL_NOTICE, "%s begin\n", __func__);
    print_led_help_info();
    LedConsole con;
    while (g_exit_process.load() == 0) {
        char key = GetConsoleKey(LED_KEY_TIMEOUT_MS);
        // q/Q leaves at once, so a command still pending after a refusal is abandoned.
        if (key == 'q' || key == 'Q') {
            break;
        }
        // An empty poll becomes a space, which apply_key ignores. send_pending still runs in that
        // round, which is how a refused command is retried without new keys.
        if (key == KEY_NONE_BYTE) {
            key = ' ';
        }
        apply_key(&con, key);
        send_pending(&con);
    }
    APP_LOG(LOG_LVL_NOTICE, "%s exit\n", __func__);
    return 0;
}
