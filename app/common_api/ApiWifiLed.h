#pragma once
// The AP's Wi-Fi LED, switched through the LED driver's sysfs node.

#include "data_parse.h"

// Switches the LED on for every lit pattern (on, blink, fast blink, breath, deep breath) and off
// for anything else. 0, or ERR_OPEN when the LED node cannot be opened.
int wifi_led_contrl(LedAction_e action);
