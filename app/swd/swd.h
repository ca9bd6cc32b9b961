#pragma once
// The SWD packet layer (ARM Debug Interface v5, Serial Wire Debug): request, turnaround,
// acknowledge, data with parity, WAIT retries, and the debug port operations built on it.

#include <cstdint>

// Acknowledges as read from the wire; SWD_ACK_PARITY marks read data with a bad parity bit.
enum {
    SWD_ACK_OK = 0x1,
    SWD_ACK_WAIT = 0x2,
    SWD_ACK_FAULT = 0x4,
    SWD_ACK_PARITY = 0x8,
};

// Operation results seen by callers.
enum {
    SWD_RESP_OK = 0x55,
    SWD_RESP_WAIT = 0x82,
    SWD_RESP_ERROR = 0x83,
    SWD_RESP_FAULT = 0x84,
};

// Register codes for SWD_DAP_Move: bit 0 APnDP, bit 1 RnW, bits 2-3 A[3:2].
enum {
    SWD_CODE_APNDP = 0x1,
    SWD_CODE_RNW = 0x2,
    DP_ABORT_WR = 0x0,
    DP_IDCODE_RD = 0x2,
    DP_CTRLSTAT_WR = 0x4,
    DP_CTRLSTAT_RD = 0x6,
    DP_SELECT_WR = 0x8,
    DP_RDBUFF_RD = 0xE,
    AP_CSW_WR = 0x1,
    AP_TAR_WR = 0x5,
    AP_DRW_WR = 0xD,
    AP_DRW_RD = 0xF,
};

// Request bytes of the fixed packets (SW_Request of the codes above).
constexpr uint8_t SWD_REQ_ABORT_WR = 0x81;
constexpr uint8_t SWD_REQ_IDCODE_RD = 0xA5;
constexpr uint8_t SWD_REQ_CTRLSTAT_RD = 0x8D;
constexpr uint8_t SWD_REQ_RDBUFF_RD = 0xBD;
constexpr uint8_t SWD_REQ_RNW = 0x04;

// DP CTRL/STAT: system and debug power-up requests; DP ABORT: clear every sticky flag.
constexpr uint32_t DP_CTRLSTAT_POWERUP = 0x50000000;
constexpr uint32_t DP_ABORT_CLEAR_STICKY = 0x1E;
// DP ABORT: cancel an access-port transfer the target keeps answering WAIT.
constexpr uint32_t DP_ABORT_DAPABORT = 0x01;

extern uint8_t io_byte;
extern uint32_t io_word;
extern uint8_t DP_Type;
extern uint8_t swj_dp_type;
extern const uint8_t even_parity[16];

void SW_ShiftByteOut(uint8_t byte);
uint8_t SW_ShiftByteIn(void);
void SW_ShiftReset(void);
uint8_t SW_Request(uint8_t code);
uint8_t SW_CalcDataParity(void);
// One packet; retry is the WAIT retry budget, 0 meaning 255. Returns the acknowledge.
uint8_t SW_ShiftPacket(uint8_t request, uint8_t retry);
// count + 1 transfers of one register, into or out of data.
void SW_DAP_Read(uint32_t count, uint8_t code, uint32_t *data);
void SW_DAP_Write(uint32_t count, uint8_t code, const uint32_t *data, uint8_t flush);
uint8_t SW_Response(uint8_t ack);

uint8_t SWD_Initialize(void);
uint8_t SWD_Configure(uint8_t type);
uint8_t SWD_LineReset(void);
uint8_t SWD_Connect(void);
uint8_t SWD_Disconnect(void);
uint8_t SWD_ClearErrors(void);
uint8_t SWD_DAP_Move(uint32_t count, uint8_t code, uint32_t *data);
