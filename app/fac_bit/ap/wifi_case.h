#pragma once
// Wi-Fi checks run from the AP: bring wlan0 up (loading the driver when needed), start the
// Wi-Fi stack and report the interface address, report the factory-stored MAC, and scan for
// access points to prove the radio hears a usable signal. Used by the factory commands
// "AT+WIFI_..." and by the AP BIT case "Wifi" as a worker thread.

constexpr const char *WIFI_MODULE_NAME = "8189es";
constexpr const char *WIFI_IF_NAME = "wlan0";
constexpr const char *WIFI_DEVICE_CONF = "/mnt/default/device.conf";

// A scan passes when a signal lies strictly inside this window (dBm).
constexpr float WIFI_SIGNAL_MIN_DBM = -60.0f;
constexpr float WIFI_SIGNAL_MAX_DBM = 0.0f;

// Room GetSysMacBySocket needs: "xx:xx:xx:xx:xx:xx" and the terminating zero.
constexpr int WIFI_MAC_TEXT_SIZE = 18;

// 0 when wlan0 is up or was brought up; non-zero otherwise (the last "ifconfig wlan0 up"
// status, or -1 when the driver could not be checked or loaded).
int ensure_wifi_normal(void);
// Unloads the driver and brings wlan0 up again: 0 or ERR_INIT.
int try_reload_wifi_driver(void);
// Writes wlan0's hardware address as "xx:xx:xx:xx:xx:xx" into pMac (at least
// WIFI_MAC_TEXT_SIZE bytes): 0 or -1.
int GetSysMacBySocket(char *pMac);

// "AT+WIFI_ON%": starts the stack and reports wlan0's address; 0 or -1, with its Result line.
int Do_WifiOn(const char *commandp);
// "AT+WIFI_MAC%": reports the MAC stored in the factory configuration; 0 or -1.
int Do_WifiMac(const char *commandp);
// "AT+WIFI_SIG?%": scan test; 0, ERR_INIT or ERR_UNKNOWN, with its Result line.
int fac_test_wifi_func(void);
// Worker of the AP BIT case "Wifi".
void bit_test_wifi_func(void);

// Factory handler of every "AT+WIFI_" command (LED, signal, stack start, stored MAC).
int Do_Wifi(const char *commandp);

// Which of Do_Wifi's commands the text is (no side effects).
enum WifiCommand_e {
    WIFI_CMD_OTHER,
    WIFI_CMD_LED_ON,
    WIFI_CMD_LED_OFF,
    WIFI_CMD_SIGNAL,
    WIFI_CMD_ON,
    WIFI_CMD_MAC,
};
WifiCommand_e wifi_command(const char *commandp);

constexpr int WIFI_MAC_VALUE_MAX = 63;
enum WifiConfMac_e { WIFI_CONF_MAC_OK = 0, WIFI_CONF_NO_MAC = -1, WIFI_CONF_MAC_UNREADABLE = -2 };
// The value of "mac=" in the factory configuration's text, up to the line's end.
WifiConfMac_e wifi_conf_mac(const char *text, char (&value)[WIFI_MAC_VALUE_MAX + 1]);

// Parses one scan output line: the number after the first "signal: ". False when the line
// carries none.
bool wifi_parse_signal(const char *line, float *signal);
// True when the signal lies inside the pass window.
bool wifi_signal_passes(float signal);
