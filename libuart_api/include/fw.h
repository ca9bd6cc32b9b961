#pragma once
// Firmware identity records: what the MCU reports about its application image (FwInfo_st),
// its boot loader (BootVer_st) and that it sits in the upgrade loader (Upgrade_st).
// Every record is the byte image of the payload on the wire (little-endian, natural alignment
// of a 32-bit ARM, gaps spelled out); the asserts keep x86-64 and armhf builds identical.

#include <cstddef>
#include <cstdint>

struct FirmwareBase_st {
    uint32_t u32FirmwareMagic;
    uint32_t u32FirmwareMd5[4];
    uint32_t u32FirmwareSize;
    uint8_t u8FirmwareCrc;
    char aReserved[3];
};
static_assert(sizeof(FirmwareBase_st) == 28);
static_assert(offsetof(FirmwareBase_st, u32FirmwareMagic) == 0);
static_assert(offsetof(FirmwareBase_st, u32FirmwareMd5) == 4);
static_assert(offsetof(FirmwareBase_st, u32FirmwareSize) == 20);
static_assert(offsetof(FirmwareBase_st, u8FirmwareCrc) == 24);
static_assert(offsetof(FirmwareBase_st, aReserved) == 25);

// 26 hardware nibbles, two per byte, bA in the low nibble of byte 0.
union Hardware_u {
    struct {
        uint8_t bA : 4;
        uint8_t bB : 4;
        uint8_t bC : 4;
        uint8_t bD : 4;
        uint8_t bE : 4;
        uint8_t bF : 4;
        uint8_t bG : 4;
        uint8_t bH : 4;
        uint8_t bI : 4;
        uint8_t bJ : 4;
        uint8_t bK : 4;
        uint8_t bL : 4;
        uint8_t bM : 4;
        uint8_t bN : 4;
        uint8_t bO : 4;
        uint8_t bP : 4;
        uint8_t bQ : 4;
        uint8_t bR : 4;
        uint8_t bS : 4;
        uint8_t bT : 4;
        uint8_t bU : 4;
        uint8_t bV : 4;
        uint8_t bW : 4;
        uint8_t bX : 4;
        uint8_t bY : 4;
        uint8_t bZ : 4;
    };
    uint8_t aHardware[13];
};
static_assert(sizeof(Hardware_u) == 13);
static_assert(alignof(Hardware_u) == 1);
static_assert(offsetof(Hardware_u, aHardware) == 0);

struct FirmwareVer_st {
    uint32_t FirmwareTs;
    Hardware_u FirmwareHardware;
    char FirmwareARCH;
    char FirmwareProject;
    char FirmwareDevelpProcess;
    uint8_t FirmwareVerMajor;
    uint8_t FirmwareVerMinor;
    uint8_t FirmwareVerBuild;
    char FirmwareBuidType;
    char FirmwareBuilder[10];
    char aReserved2[2];
};
static_assert(sizeof(FirmwareVer_st) == 36);
static_assert(offsetof(FirmwareVer_st, FirmwareTs) == 0);
static_assert(offsetof(FirmwareVer_st, FirmwareHardware) == 4);
static_assert(offsetof(FirmwareVer_st, FirmwareARCH) == 17);
static_assert(offsetof(FirmwareVer_st, FirmwareProject) == 18);
static_assert(offsetof(FirmwareVer_st, FirmwareDevelpProcess) == 19);
static_assert(offsetof(FirmwareVer_st, FirmwareVerMajor) == 20);
static_assert(offsetof(FirmwareVer_st, FirmwareVerMinor) == 21);
static_assert(offsetof(FirmwareVer_st, FirmwareVerBuild) == 22);
static_assert(offsetof(FirmwareVer_st, FirmwareBuidType) == 23);
static_assert(offsetof(FirmwareVer_st, FirmwareBuilder) == 24);
static_assert(offsetof(FirmwareVer_st, aReserved2) == 34);

struct FwInfo_st {
    FirmwareBase_st stFirmwareBase;
    FirmwareVer_st stFirmwareVer;
};
static_assert(sizeof(FwInfo_st) == 64);
static_assert(offsetof(FwInfo_st, stFirmwareBase) == 0);
static_assert(offsetof(FwInfo_st, stFirmwareVer) == 28);
// The start-up's version lines read these three bytes.
static_assert(offsetof(FwInfo_st, stFirmwareVer.FirmwareVerMajor) == 48);
static_assert(offsetof(FwInfo_st, stFirmwareVer.FirmwareVerMinor) == 49);
static_assert(offsetof(FwInfo_st, stFirmwareVer.FirmwareVerBuild) == 50);

// A report whose u32Magic is not BOOT_VER_MAGIC (common_mcu.h) is not a boot loader version.
struct BootVer_st {
    uint32_t u32Magic;
    uint32_t u32Ts;
    uint8_t u8Major;
    uint8_t u8Minor;
    uint8_t u8Build;
    uint8_t u8Type;
};
static_assert(sizeof(BootVer_st) == 12);
static_assert(offsetof(BootVer_st, u32Magic) == 0);
static_assert(offsetof(BootVer_st, u32Ts) == 4);
static_assert(offsetof(BootVer_st, u8Major) == 8);
static_assert(offsetof(BootVer_st, u8Minor) == 9);
static_assert(offsetof(BootVer_st, u8Build) == 10);
static_assert(offsetof(BootVer_st, u8Type) == 11);

// Sent by the upgrade loader: magic is UPGRADE_MAGIC without terminator.
struct Upgrade_st {
    char magic[7];
    uint8_t u8Val;
};
static_assert(sizeof(Upgrade_st) == 8);
static_assert(offsetof(Upgrade_st, magic) == 0);
static_assert(offsetof(Upgrade_st, u8Val) == 7);
