# Battery, clock, angle and full information commands. The unit part runs on every target; the
# part against the simulated MCU needs a pseudo-terminal.
mp_add_test(ap_info_test SOURCES ap_info_test.cpp
            LIBS app_fac_bit app_swd app_thread app_common_api LABELS apcmd)
if(TARGET sim_mcu_client)
  mp_add_test(ap_info_link_test SOURCES ap_info_link_test.cpp
              LIBS app_fac_bit app_swd app_thread app_common_api sim_mcu_client
              LABELS apcmd native_only)
endif()
