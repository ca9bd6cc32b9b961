#pragma once
// The status console: each key selects which MCU reports the report reader prints and asks the
// MCU once for a fresh report of that kind.

#include "common_api/ApiPthread.h"

// Registry record "StatusThread".
extern PidItem_st stPidItem_Status;

// Thread body: serves keys until q/Q or the end of the run; returns 0.
int thr_status_fn(void);
// Prints the key help at Notice, with the level raised for the duration.
void print_get_help_info(void);
