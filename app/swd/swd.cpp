#include "swd/swd.h"

#include "common_api/ApiLog.h"
#include "swd/gpio_contrl.h"
#include "swd/hal.h"

uint8_t io_byte = 0;
uint32_t io_word = 0;
uint8_t DP_Type = SWD_ACK_OK;
uint8_t swj_dp_type = 0;

// 0x10 for each nibble with an odd number of one bits: the parity bit already in its place
// (bit 4) for the request byte built by SW_Request.
const uint8_t even_parity[16] = {
    0x00, 0x10, 0x10, 0x00, 0x10, 0x00, 0x00, 0x10, 0x10, 0x00, 0x00, 0x10, 0x00, 0x10, 0x10, 0x00,
};

namespace {

constexpr uint8_t SWD_DEFAULT_RETRY = 255;
constexpr int SWD_RESET_CLOCKS = 64; // a line reset needs at least 50
constexpr uint8_t SWD_ACK_BITS = 3;
// JTAG-to-SWD and SWD-to-JTAG selection sequences (0xE79E, 0xE73C), least significant byte first.
constexpr uint8_t SWD_SELECT_LO = 0x9E;
constexpr uint8_t JTAG_SELECT_LO = 0x3C;
constexpr uint8_t SWJ_SELECT_HI = 0xE7;
constexpr unsigned SWD_WAIT_SPIN = 32;

// Gives a busy target time before the request is repeated; longer with each retry.
void wait_spin(unsigned attempt) {
    for (unsigned i = 0; i < attempt * SWD_WAIT_SPIN; ++i) {
        __asm__ __volatile__("" ::: "memory");
    }
}

// One idle cycle with the host driving SWDIO low.
void idle_cycle(void) {
    SetIOLow();
    SetSWDIOasOutput();
    swdclk();
}

// A turnaround cycle: SWDIO changes hands, neither side drives it.
void turnaround(void) {
    SetSWDIOasInput();
    swdclk();
}

} // namespace

void SW_ShiftByteOut(uint8_t byte) {
    SetSWDIOasOutput();
    ShiftByteOut(byte, 8);
}

uint8_t SW_ShiftByteIn(void) {
    SetSWDIOasInput();
    io_byte = 0;
    ShiftByteIn(&io_byte, 8);
    return io_byte;
}

void SW_ShiftReset(void) {
    SetIOHigh();
    SetSWDIOasOutput();
    for (int i = 0; i < SWD_RESET_CLOCKS; ++i) {
        swdclk();
    }
}

uint8_t SW_Request(uint8_t code) {
    code &= 0xF;
    return static_cast<uint8_t>(0x81 | ((code | even_parity[code]) << 1));
}

uint8_t SW_CalcDataParity(void) {
    uint8_t folded = static_cast<uint8_t>(GetByteOfWord(io_word, 0) ^ GetByteOfWord(io_word, 1) ^
                                          GetByteOfWord(io_word, 2) ^ GetByteOfWord(io_word, 3));
    folded = static_cast<uint8_t>((folded ^ (folded >> 4)) & 0xF);
    return even_parity[folded] != 0 ? 1 : 0;
}

uint8_t SW_ShiftPacket(uint8_t request, uint8_t retry) {
    unsigned budget = (retry == 0) ? SWD_DEFAULT_RETRY : retry;
    unsigned attempt = 0;
    uint8_t ack = 0;
    for (;;) {
        idle_cycle();
        SW_ShiftByteOut(request);
        // The target takes SWDIO over for the acknowledge.
        turnaround();
        io_byte = 0;
        ShiftByteIn(&io_byte, SWD_ACK_BITS);
        ack = io_byte;
        // The budget counts attempts: a target that answers WAIT to every one of them fails
        // the transfer after exactly `budget` WAITs.
        if (ack == SWD_ACK_WAIT && --budget > 0) {
            // The line comes back to the host only after a turnaround.
            turnaround();
            wait_spin(++attempt);
            continue;
        }
        break;
    }

    bool write = (request & SWD_REQ_RNW) == 0;
    if (ack == SWD_ACK_OK && write) {
        // Back to the host after a turnaround; SWDIO carries the first data bit as it is driven.
        turnaround();
        if (GetBitOfByte(GetByteOfWord(io_word, 0), 0) != 0) {
            SetIOHigh();
        } else {
            SetIOLow();
        }
        SetSWDIOasOutput();
        for (uint8_t i = 0; i < 4; ++i) {
            ShiftByteOut(GetByteOfWord(io_word, i), 8);
        }
        ShiftByteOut(SW_CalcDataParity(), 1);
    } else {
        if (ack == SWD_ACK_OK) {
            for (uint8_t i = 0; i < 4; ++i) {
                io_byte = 0;
                ShiftByteIn(&io_byte, 8);
                SetByteOfWord(&io_word, i, io_byte);
            }
            io_byte = 0;
            ShiftByteIn(&io_byte, 1);
            if (io_byte != SW_CalcDataParity()) {
                ack = SWD_ACK_PARITY;
            }
        }
        // After read data, or an acknowledge that ends the packet, the target gives the line
        // back through a turnaround. (A line nobody answers on is given the same cycle.)
        turnaround();
    }
    idle_cycle();

    if (ack != SWD_ACK_OK) {
        DP_Type = ack;
        APP_LOG(LOG_LVL_NOTICE, "[%s] ack_error:0x%02x\r\n", "SW_ShiftPacket", ack);
    }
    return ack;
}

void SW_DAP_Read(uint32_t count, uint8_t code, uint32_t *data) {
    uint8_t request = SW_Request(code);
    bool access_port = (code & SWD_CODE_APNDP) != 0;
    uint32_t stored = 0;
    SW_ShiftPacket(request, SWD_DEFAULT_RETRY);
    // An access-port read returns the data of the read before it; the first one carries
    // nothing of ours, and RDBUFF hands over the last.
    if (!access_port) {
        data[stored++] = io_word;
    }
    for (uint32_t i = 0; i < count; ++i) {
        SW_ShiftPacket(request, SWD_DEFAULT_RETRY);
        data[stored++] = io_word;
    }
    if (access_port) {
        SW_ShiftPacket(SWD_REQ_RDBUFF_RD, SWD_DEFAULT_RETRY);
        data[stored++] = io_word;
    }
}

void SW_DAP_Write(uint32_t count, uint8_t code, const uint32_t *data, uint8_t flush) {
    uint8_t request = SW_Request(code);
    for (uint32_t i = 0; i <= count; ++i) {
        io_word = data[i];
        SW_ShiftPacket(request, SWD_DEFAULT_RETRY);
    }
    // Access-port writes are posted: reading RDBUFF waits until the last one has completed
    // and reports its failure.
    if (flush != 0 && (code & SWD_CODE_APNDP) != 0) {
        SW_ShiftPacket(SWD_REQ_RDBUFF_RD, SWD_DEFAULT_RETRY);
    }
}

uint8_t SW_Response(uint8_t ack) {
    switch (ack) {
    case SWD_ACK_OK:
        return SWD_RESP_OK;
    case SWD_ACK_WAIT:
        return SWD_RESP_WAIT;
    case SWD_ACK_FAULT:
        return SWD_RESP_FAULT;
    default:
        return SWD_RESP_ERROR;
    }
}

uint8_t SWD_Initialize(void) {
    swj_dp_type = 0;
    return SWD_RESP_OK;
}

uint8_t SWD_Configure(uint8_t type) {
    swj_dp_type = type;
    return SWD_RESP_OK;
}

uint8_t SWD_LineReset(void) {
    SW_ShiftReset();
    SW_ShiftByteOut(0);
    // After a line reset the debug port accepts nothing before an IDCODE read.
    uint8_t ack = SW_ShiftPacket(SWD_REQ_IDCODE_RD, 1);
    SW_ShiftByteOut(0);
    return SW_Response(ack);
}

uint8_t SWD_Connect(void) {
    SetSWPinsIdle();
    SW_ShiftReset();
    SW_ShiftByteOut(SWD_SELECT_LO);
    SW_ShiftByteOut(SWJ_SELECT_HI);
    return SWD_LineReset();
}

uint8_t SWD_Disconnect(void) {
    SetSWPinsIdle();
    SW_ShiftReset();
    SW_ShiftByteOut(JTAG_SELECT_LO);
    SW_ShiftByteOut(SWJ_SELECT_HI);
    ResetDebugPins();
    return SWD_RESP_OK;
}

uint8_t SWD_ClearErrors(void) {
    SW_ShiftPacket(SWD_REQ_CTRLSTAT_RD, 1);
    io_word = DP_ABORT_CLEAR_STICKY;
    SW_ShiftPacket(SWD_REQ_ABORT_WR, 1);
    uint8_t ack = SW_ShiftPacket(SWD_REQ_CTRLSTAT_RD, 1);
    SW_ShiftByteOut(0);
    return SW_Response(ack);
}

uint8_t SWD_DAP_Move(uint32_t count, uint8_t code, uint32_t *data) {
    DP_Type = SWD_ACK_OK;
    if ((code & SWD_CODE_RNW) == 0) {
        SW_DAP_Write(count, code, data, 1);
    } else {
        SW_DAP_Read(count, code, data);
    }
    SW_ShiftByteOut(0);
    return SW_Response(DP_Type);
}
