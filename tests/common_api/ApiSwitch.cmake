# The simulated MCU on a pseudo-terminal.
if(TARGET sim_mcu_client)
  mp_add_test(ApiSwitch_test SOURCES ApiSwitch_test.cpp LIBS app_common_api sim_mcu_client
              LABELS link native_only)
endif()
