# The result text, on every target.
mp_add_test(charging_test SOURCES charging_test.cpp
            LIBS app_fac_bit app_swd app_thread app_common_api LABELS devices)
# The worker driven through the case runner against the simulated MCU on a pseudo-terminal.
if(TARGET sim_mcu_client)
  mp_add_test(charging_sim_test SOURCES charging_sim_test.cpp
              LIBS app_fac_bit app_swd app_thread app_common_api sim_mcu_client
              LABELS devices native_only)
endif()
