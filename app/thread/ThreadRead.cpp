#include "thread/ThreadRead.h"

constinit std::atomic<uint8_t> g_InitFlag[MCU_INIT_FLAG_COUNT]{};

constinit std::atomic<SysMode_e> g_eSysMode_MCU{SYS_MODE_END};
constinit std::atomic<SysMode_e> g_eSysMode_AP{SYS_MODE_NORMAL};
constinit std::atomic<uint32_t> g_McuTime{0};
constinit std::atomic<int> g_mcu_gyro_self_cal_status{0};

constinit SharedRecord<FwInfo_st> g_stFwInfo;
constinit SharedRecord<Sn_st> g_stSN;
constinit SharedRecord<Sn_st> g_stPN;
constinit SharedRecord<Key_u> g_uKey;
constinit SharedRecord<GyroOdo_st> g_stGyroOdo;
constinit SharedRecord<Bat_st> g_stBat;
constinit SharedRecord<DevSwitch_st> g_stDevSwitch;
constinit SharedRecord<TestInfo_st> g_stTestInfo;
constinit SharedRecord<McuBlackBox_st> g_stMcuBlackBox;
constinit SharedRecord<DevInfo_st> g_stDevInfo;
constinit SharedRecord<DockVol_st> g_stDockVol;
constinit SharedRecord<Sensor_u> g_uDock;
constinit SharedRecord<Sensor_u> g_uBumper;
constinit SharedRecord<Sensor_u> g_uDrop;
constinit SharedRecord<Sensor_u> g_uCliff;
constinit SharedRecord<Sensor_u> g_uDustin;
constinit SharedRecord<Distance_st> g_stWall;
constinit SharedRecord<Distance_st> g_stUltra;
constinit SharedRecord<Motor_st> g_stFan;
constinit SharedRecord<Motor_st> g_stBrush;
constinit SharedRecord<Motor_st> g_stSweep;
constinit SharedRecord<Wheel_st> g_stWheel;
constinit SharedRecord<FacCaliInfo_st> g_stFacCaliInfo;
constinit SharedRecord<BootVer_st> g_stBootVer;

constinit TextCache<MCU_FACTORY_TEXT_MAX> g_CacheFacBitResult;
constinit TextCache<MCU_FACTORY_TEXT_MAX> g_CacheBitResult;
constinit TextCache<MCU_SECRET_CODE_SIZE> g_secret_code;

void ResetMcuStateStore(void) {
    for (std::atomic<uint8_t> &flag : g_InitFlag) {
        flag.store(0, std::memory_order_relaxed);
    }
    g_eSysMode_MCU.store(SYS_MODE_END);
    g_eSysMode_AP.store(SYS_MODE_NORMAL);
    g_McuTime.store(0);
    g_mcu_gyro_self_cal_status.store(0);

    g_stFwInfo.clear();
    g_stSN.clear();
    g_stPN.clear();
    g_uKey.clear();
    g_stGyroOdo.clear();
    g_stBat.clear();
    g_stDevSwitch.clear();
    g_stTestInfo.clear();
    g_stMcuBlackBox.clear();
    g_stDevInfo.clear();
    g_stDockVol.clear();
    g_uDock.clear();
    g_uBumper.clear();
    g_uDrop.clear();
    g_uCliff.clear();
    g_uDustin.clear();
    g_stWall.clear();
    g_stUltra.clear();
    g_stFan.clear();
    g_stBrush.clear();
    g_stSweep.clear();
    g_stWheel.clear();
    g_stFacCaliInfo.clear();
    g_stBootVer.clear();

    g_CacheFacBitResult.clear();
    g_CacheBitResult.clear();
    g_secret_code.clear();
}
