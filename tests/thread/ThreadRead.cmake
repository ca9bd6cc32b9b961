mp_add_test(ThreadRead_test SOURCES ThreadRead_test.cpp LIBS app_thread app_common_api
            LABELS link)
# The reader thread against the simulated MCU on a pseudo-terminal.
if(TARGET sim_mcu_client)
  mp_add_test(ThreadRead_sim_test SOURCES ThreadRead_sim_test.cpp
              LIBS app_thread app_common_api sim_mcu_client LABELS link native_only)
endif()
