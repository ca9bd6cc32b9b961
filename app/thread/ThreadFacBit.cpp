/*
 * Defines a thread registry record whose body returns 0 immediately.
 */
#include "thread/ThreadFacBit.h"

PidItem_st stPidItem_Fac_Bit = {
    .name = "FacBitThread",
    .eThreadType = PthreadType_FAC_BIT,
    .thread_func = thr_fac_bit_fn,
};

int thr_fac_bit_fn(void) {
    return 0;
}
