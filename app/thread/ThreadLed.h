#pragma once
// The LED console: an LED command composed key by key and sent on request, and the LED light
// level stepped by a key.

#include "common_api/ApiPthread.h"

// Registry record "LedThread".
extern PidItem_st stPidItem_Led;

// Thread body: serves keys until q/Q or the end of the run; returns 0.
int thr_led_fn(void);
// Prints the key help at level 0.
void print_led_help_info(void);
