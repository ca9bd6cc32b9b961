# The LED console against the simulated MCU, keys typed on a pseudo-terminal.
if(TARGET sim_mcu_client)
  mp_add_test(ThreadLed_test SOURCES ThreadLed_test.cpp
              LIBS app_thread app_common_api sim_mcu_client LABELS console native_only)
endif()
