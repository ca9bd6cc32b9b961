#pragma once
// The drive console: wheels, fan and brushes and a few MCU switches from the keyboard. One
// combined package goes to the MCU every key-poll round, so the wheels stop when the keys do.

#include "common_api/ApiPthread.h"

// Percentages 0..100 from the command line; the entry point sets them before the console
// starts.
extern int fan_speed;
extern int brush_speed;
extern int sweep_speed;
// Line speed, angular speed and line speed while turning, in the MCU's wheel units.
extern float temp_v;
extern float temp_w;
extern float temp_v_when_w;

// Registry record "MoveThread".
extern PidItem_st stPidItem_Move;

// Thread body: one package per 30 ms key poll until q/Q or the end of the run; returns 0.
int thr_move_fn(void);
// Prints the key help at level 0.
void print_move_help_info(void);
