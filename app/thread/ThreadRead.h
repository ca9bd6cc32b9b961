#pragma once
// MCU state store: what the report reader last received from the MCU, read by every other
// thread without locks. The reader is the only writer (the start-up writes a few values before
// the reader runs). A reader may meet a record in the middle of an update and then gets either
// a consistent copy after a short retry or, if the writer keeps it busy, one mixed sample; the
// records are only shown or compared, so that is harmless.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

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
extern SharedRecord<GyroOdo_st> g_stGyroOdo;
extern SharedRecord<Bat_st> g_stBat;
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
// Copy of g_CacheFacBitResult taken by the BIT path once the answer arrived.
extern TextCache<MCU_FACTORY_TEXT_MAX> g_CacheBitResult;
extern TextCache<MCU_SECRET_CODE_SIZE> g_secret_code;

// Puts every variable of the store back to its start value (for runs that reuse the process,
// such as tests of the report reader).
void ResetMcuStateStore(void);
