#pragma once
// Registry record of a factory/BIT thread. The factory and BIT commands run on the main thread,
// so nothing starts this record; its body ends at once.

#include "common_api/ApiPthread.h"

// Registry record "FacBitThread".
extern PidItem_st stPidItem_Fac_Bit;

// Returns 0 at once.
int thr_fac_bit_fn(void);
