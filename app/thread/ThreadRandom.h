#pragma once
// Random-package stress: floods the MCU link with packages of random length and content to
// test the MCU's package parser against garbage.

#include "common_api/ApiPthread.h"

// Registry record "RandomThread".
extern PidItem_st stPidItem_Random;

// Thread body: one random package per round, as fast as the link takes them, until q/Q or
// the end of the run; returns 0.
int thr_random_fn(void);
// Sends one random package (1..108 bytes, none 0xD0) without acknowledgement; the result of
// sent_package.
int sent_random(void);
// Frames a fixed item list and writes it raw; the result of sent_raw, or -1 when framing fails.
int sent_static(void);
