#pragma once
// MCU state store: what the report reader last received from the MCU, read by every other
// thread without locks. The reader is the only writer (the start-up writes a few values before
// the reader runs). A reader may meet a record in the middle of an update and then gets either
// a consistent copy after a short retry or, if the writer keeps it busy, one mixed sample; the
// records are only shown or compared, so that is harmless.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>

#include "common_api/ApiPthread.h"
#include "data_parse.h"

// A record shared by one writer and many readers: a sequence counter around the record's image
// held in atomic bytes, so concurrent access is well defined and a reader can tell a torn copy.
template <typename T> class SharedRecord {
    static_assert(std::is_trivially_copyable_v<T>, "the record is copied as bytes");

  public:
    constexpr SharedRecord() = default;
    SharedRecord(const SharedRecord &) = delete;
    SharedRecord &operator=(const SharedRecord &) = delete;

    // One attempt: copies the image into out and says whether no write overlapped it.
    bool try_load(T &out) const {
        const uint32_t before = seq_.load(std::memory_order_acquire);
        unsigned char image[sizeof(T)];
        // Acquire on each byte: a byte of a newer write pulls in that write's odd counter, so
        // the check below cannot miss it.
        for (size_t i = 0; i < sizeof(T); ++i) {
            image[i] = bytes_[i].load(std::memory_order_acquire);
        }
        std::memcpy(&out, image, sizeof(T));
        return (before & 1u) == 0 && seq_.load(std::memory_order_relaxed) == before;
    }

    // A consistent copy unless the writer stays busy through every retry; then the last copy.
    T load() const {
        T out;
        for (int attempt = 0;; ++attempt) {
            if (try_load(out) || attempt == MAX_ATTEMPTS) {
                return out;
            }
            if (attempt >= SPIN_ATTEMPTS) {
                std::this_thread::yield();
            }
        }
    }

    void store(const T &value) { store_bytes(&value, sizeof(T)); }

    // Overwrites the first n bytes (at most the whole record); the rest keeps its value.
    void store_bytes(const void *src, size_t n) {
        if (n > sizeof(T)) {
            n = sizeof(T);
        }
        const unsigned char *from = static_cast<const unsigned char *>(src);
        begin_write();
        for (size_t i = 0; i < n; ++i) {
            bytes_[i].store(from[i], std::memory_order_release);
        }
        end_write();
    }

    void clear() {
        begin_write();
        for (size_t i = 0; i < sizeof(T); ++i) {
            bytes_[i].store(0, std::memory_order_release);
        }
        end_write();
    }

  private:
    static constexpr int SPIN_ATTEMPTS = 64;
    static constexpr int MAX_ATTEMPTS = 100000;

    // Odd while a write is in progress. The byte stores that follow are release stores, so
    // none of them becomes visible before the odd count.
    void begin_write() {
        seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    void end_write() {
        seq_.store(seq_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    std::atomic<uint32_t> seq_{0};
    std::atomic<unsigned char> bytes_[sizeof(T)]{};
};

// A zero-terminated text of at most N-1 characters, published by one writer. Empty while the
// first byte is zero; the first byte is written last, so a reader that sees it non-zero sees
// the whole text.
template <size_t N> class TextCache {
    static_assert(N >= 2);

  public:
    constexpr TextCache() = default;
    TextCache(const TextCache &) = delete;
    TextCache &operator=(const TextCache &) = delete;

    static constexpr size_t capacity() { return N; }

    // Stores the first n bytes (cut to N-1) with a terminating zero; n == 0 empties the cache.
    void publish(const char *bytes, size_t n) {
        if (n > N - 1) {
            n = N - 1;
        }
        text_[0].store(0, std::memory_order_relaxed);
        for (size_t i = 1; i < n; ++i) {
            text_[i].store(bytes[i], std::memory_order_relaxed);
        }
        for (size_t i = (n > 0 ? n : 1); i < N; ++i) {
            text_[i].store(0, std::memory_order_relaxed);
        }
        if (n > 0) {
            text_[0].store(bytes[0], std::memory_order_release);
        }
    }

    void clear() {
        for (size_t i = N; i-- > 0;) {
            text_[i].store(0, std::memory_order_relaxed);
        }
    }

    bool empty() const { return text_[0].load(std::memory_order_acquire) == 0; }

    // Copies the text into out (cap bytes, always zero-terminated when cap > 0) and returns its
    // length.
    size_t copy(char *out, size_t cap) const {
        if (cap == 0) {
            return 0;
        }
        size_t len = 0;
        char c = text_[0].load(std::memory_order_acquire);
        while (c != 0 && len + 1 < cap && len < N - 1) {
            out[len++] = c;
            c = text_[len].load(std::memory_order_relaxed);
        }
        out[len] = 0;
        return len;
    }

  private:
    std::atomic<char> text_[N]{};
};

// Report-received flags, indexed by report id: 1 once a well-formed report was stored.
constexpr int MCU_INIT_FLAG_COUNT = 255;
extern std::atomic<uint8_t> g_InitFlag[MCU_INIT_FLAG_COUNT];

// Starts as SYS_MODE_END: the MCU mode is not known until the MCU reported it.
extern std::atomic<SysMode_e> g_eSysMode_MCU;
// Set by the start-up and the BIT sequences, never by the report reader.
extern std::atomic<SysMode_e> g_eSysMode_AP;
// MCU time as the MCU sent it (not converted).
extern std::atomic<uint32_t> g_McuTime;
extern std::atomic<int> g_mcu_gyro_self_cal_status;

extern SharedRecord<FwInfo_st> g_stFwInfo;
extern SharedRecord<Sn_st> g_stSN;
extern SharedRecord<Sn_st> g_stPN;
extern SharedRecord<Key_u> g_uKey;
// Key events the reader has taken since the start; advanced (release) after g_uKey is stored,
// so a waiter that saw the count change reads the new key. A new press is told from an old
// one by this count, never by the key byte: its 2-bit index repeats every four events.
extern std::atomic<uint32_t> g_KeyEventCount;
extern SharedRecord<GyroOdo_st> g_stGyroOdo;
extern SharedRecord<Bat_st> g_stBat;
// u8Soc of a battery report whose charge the MCU does not know (yet).
constexpr uint8_t BAT_SOC_UNKNOWN = 255;
// The last battery report into *bat; true when one has come and carries a charge (the store
// starts zeroed, so before the first report it would read as 0 %).
bool battery_charge_known(Bat_st *bat);
extern SharedRecord<DevSwitch_st> g_stDevSwitch;
extern SharedRecord<TestInfo_st> g_stTestInfo;
extern SharedRecord<McuBlackBox_st> g_stMcuBlackBox;
extern SharedRecord<DevInfo_st> g_stDevInfo;
extern SharedRecord<DockVol_st> g_stDockVol;
extern SharedRecord<Sensor_u> g_uDock;
extern SharedRecord<Sensor_u> g_uBumper;
extern SharedRecord<Sensor_u> g_uDrop;
extern SharedRecord<Sensor_u> g_uCliff;
extern SharedRecord<Sensor_u> g_uDustin;
extern SharedRecord<Distance_st> g_stWall;
extern SharedRecord<Distance_st> g_stUltra;
extern SharedRecord<Motor_st> g_stFan;
extern SharedRecord<Motor_st> g_stBrush;
extern SharedRecord<Motor_st> g_stSweep;
extern SharedRecord<Wheel_st> g_stWheel;
extern SharedRecord<FacCaliInfo_st> g_stFacCaliInfo;
extern SharedRecord<BootVer_st> g_stBootVer;

// The MCU's text answer to the last factory or BIT command; emptied before each command is sent.
extern TextCache<MCU_FACTORY_TEXT_MAX> g_CacheFacBitResult;
// Reply tag (ReplyTag_st) of the command whose text answer is awaited, 0 when none: the reader
// fills g_CacheFacBitResult only from a text that comes behind this tag, and clears it then.
extern std::atomic<uint32_t> g_FacBitReplyTag;
// Held while the reader claims a tag and publishes its text, and while a sender empties the
// cache and arms or disarms its tag: the two pairs never interleave.
extern std::mutex g_FacBitAnswerMu;
// Copy of g_CacheFacBitResult taken by the BIT path once the answer arrived.
extern TextCache<MCU_FACTORY_TEXT_MAX> g_CacheBitResult;
extern TextCache<MCU_SECRET_CODE_SIZE> g_secret_code;

// Puts every variable of the store back to its start value (for runs that reuse the process,
// such as tests of the report reader).
void ResetMcuStateStore(void);

// ---- Report reader ----
// "ReadThread" is the one receiver from the MCU: it takes every package from the link, stores
// each report above, answers the MCU's package indices, reacts to a few reports itself (long
// start/stop key, low battery, MCU boot reasons, upgrade loader), calls the callbacks below and
// traces the reports that the print mask selects.

// Print mask read as one bit per traced report. Bit 0 is the least significant bit of the first
// 32-bit word, bit 32 that of the second.
struct PrtFlg_st {
    uint32_t bFreqWheelCur : 1;   // wheel motors (81)
    uint32_t bFreqOdo : 1;        // gyro, odometry and attitude (7)
    uint32_t bFreqWall : 1;       // wall distance (64)
    uint32_t bFreqUltra : 1;      // ultrasonic distance (65)
    uint32_t bFreqMcuTs : 1;      // clock offset (210)
    uint32_t bFreqBlackBox : 1;   // black-box event (11)
    uint32_t bFreqDockVol : 1;    // dock voltage (15)
    uint32_t bFreqReserved : 1;   //
    uint32_t bStatusBumper : 1;   // bumper (33)
    uint32_t bStatusDrop : 1;     // wheel drop (34)
    uint32_t bStatusDock : 1;     // dock status (32)
    uint32_t bStatusCliff : 1;    // cliff (35)
    uint32_t bStatusDust : 1;     // dust bin (36)
    uint32_t bStatusCaliInfo : 1; // calibration info (213)
    uint32_t bStatusDevInfo : 1;  // device info (13)
    uint32_t bStatusReserved : 1; //
    uint32_t bAutoKey : 1;        // key (6)
    uint32_t bAutoMotorSweep : 1; // sweep motor (83)
    uint32_t bAutoMotorBrush : 1; // brush motor (82)
    uint32_t bAutoMotorFan : 1;   // fan motor (80)
    uint32_t bAutoBatInfo : 1;    // battery (8)
    uint32_t bAutoReserved : 3;   //
    uint32_t bGetSysMode : 1;     // MCU mode (2)
    uint32_t bGetSN : 1;          // serial number (3)
    uint32_t bGetPN : 1;          // part number (12)
    uint32_t bGetFacBit : 1;      // factory result (246)
    uint32_t bGetGyroSelfCal : 1; // gyro calibration status (37)
    uint32_t bGetTestInfo : 1;    // test info (10)
    uint32_t bGetSecretCode : 1;  // secret code (251)
    uint32_t bGetBootVer : 1;     // loader version (240)
    uint32_t bGetRtc : 1;         // MCU clock (14): its lines at level 0 instead of Info
    uint32_t bGetReserved : 7;    //
    // Named so that the whole record is initialised, which a constant-expression conversion
    // to the 64-bit word needs.
    uint32_t bUnused : 24;
};
static_assert(sizeof(PrtFlg_st) == sizeof(uint64_t));

// Each field sits at its bit of the mask word (the lowest bit of a wider field). Clang cannot
// convert bit-fields in constant expressions yet; GCC, which builds both targets, checks.
#if !defined(__clang__)
#define PRT_FLG_AT(field, bit)                                                                     \
    static_assert(                                                                                 \
        [] {                                                                                       \
            PrtFlg_st flg{};                                                                       \
            flg.field = 1;                                                                         \
            return std::bit_cast<uint64_t>(flg);                                                   \
        }() == (uint64_t{1} << (bit)),                                                             \
        #field)
PRT_FLG_AT(bFreqWheelCur, 0);
PRT_FLG_AT(bFreqOdo, 1);
PRT_FLG_AT(bFreqWall, 2);
PRT_FLG_AT(bFreqUltra, 3);
PRT_FLG_AT(bFreqMcuTs, 4);
PRT_FLG_AT(bFreqBlackBox, 5);
PRT_FLG_AT(bFreqDockVol, 6);
PRT_FLG_AT(bFreqReserved, 7);
PRT_FLG_AT(bStatusBumper, 8);
PRT_FLG_AT(bStatusDrop, 9);
PRT_FLG_AT(bStatusDock, 10);
PRT_FLG_AT(bStatusCliff, 11);
PRT_FLG_AT(bStatusDust, 12);
PRT_FLG_AT(bStatusCaliInfo, 13);
PRT_FLG_AT(bStatusDevInfo, 14);
PRT_FLG_AT(bStatusReserved, 15);
PRT_FLG_AT(bAutoKey, 16);
PRT_FLG_AT(bAutoMotorSweep, 17);
PRT_FLG_AT(bAutoMotorBrush, 18);
PRT_FLG_AT(bAutoMotorFan, 19);
PRT_FLG_AT(bAutoBatInfo, 20);
PRT_FLG_AT(bAutoReserved, 21);
PRT_FLG_AT(bGetSysMode, 24);
PRT_FLG_AT(bGetSN, 25);
PRT_FLG_AT(bGetPN, 26);
PRT_FLG_AT(bGetFacBit, 27);
PRT_FLG_AT(bGetGyroSelfCal, 28);
PRT_FLG_AT(bGetTestInfo, 29);
PRT_FLG_AT(bGetSecretCode, 30);
PRT_FLG_AT(bGetBootVer, 31);
PRT_FLG_AT(bGetRtc, 32);
PRT_FLG_AT(bGetReserved, 33);
PRT_FLG_AT(bUnused, 40);
#undef PRT_FLG_AT
#endif

// The same mask in groups of eight; nothing reads this view.
struct PrtTypeMsk_st {
    uint32_t TypeFreq : 8;
    uint32_t TypeStatus : 8;
    uint32_t TypeAuto : 8;
    uint32_t TypeUnused : 8;
    uint32_t TypeGet : 16; // low half of the second word
    uint32_t TypeUnused2 : 16;
};
static_assert(sizeof(PrtTypeMsk_st) == sizeof(uint64_t));
#if !defined(__clang__)
static_assert(
    [] {
        PrtTypeMsk_st msk{};
        msk.TypeAuto = 0xFF;
        msk.TypeGet = 0xFFFF;
        return std::bit_cast<uint64_t>(msk);
    }() == 0x0000FFFF00FF0000ull,
    "TypeAuto holds bits 16-23, TypeGet the low half of the second word");
#endif

union PrtDevTypeMsk_un {
    PrtFlg_st stPrtFlg;
    PrtTypeMsk_st stPrtTypeMsk;
    uint64_t FullMask;
};
static_assert(sizeof(PrtDevTypeMsk_un) == sizeof(uint64_t));

// The print mask as its FullMask word; written by set_print_dev_switch, read by the reader at
// each item.
extern std::atomic<uint64_t> g_uPrtMsk;

// Callbacks run on the reader's thread with a copy of the record just stored and the payload
// length; they must return quickly, no report is taken in meanwhile.
using KeyCallback_t = void (*)(const Key_u *key, int len);
using DockCallback_t = void (*)(const Sensor_u *dock, int len);
using AccCallback_t = void (*)(const GyroOdo_st *gyro_odo, int len);

// Registry record "ReadThread".
extern PidItem_st stPidItem_Read;

// Thread body: 0 after the run ended (g_exit_process), ERR_MCU_IN_UPGREADE_MODE when the MCU
// reported that it sits in its upgrade loader.
int thr_read_fn(void);

// Handles one item of a received package: stores, traces and reacts as the reader does.
// 0, or ERR_MCU_IN_UPGREADE_MODE when the item says the MCU sits in its upgrade loader.
int deal_mcu_item(int id, const uint8_t *payload, int len);

// 0 when PrtFlg_st has the size of the 64-bit mask.
int check_print_env(void);
// Replaces the print mask (the full 64 bits).
void set_print_dev_switch(PrtDevTypeMsk_un mask);
// A null function removes the callback.
void set_key_cb(KeyCallback_t cb);
void set_dock_cb(DockCallback_t cb);
void set_acc_cb(AccCallback_t cb);

// Logs the attitude of quaternion (x, y, z, w) as the "eura" (yaw, roll, pitch) and "angle"
// (inclination) lines, in degrees.
void QuaternionToEuler(double x, double y, double z, double w);

// Puts the reader's own state that outlives a run (last key, expected package index, print
// mask, callbacks) back to its start values, for runs that reuse the process.
void ResetReadState(void);
