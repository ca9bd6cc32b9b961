# The random-package stress: the line decoded on a bare pseudo-terminal, and the simulated MCU
# under the flood.
if(TARGET sim_mcu_client)
  mp_add_test(ThreadRandom_test SOURCES ThreadRandom_test.cpp
              LIBS app_thread app_common_api sim_mcu_client uart_api_src
              LABELS console native_only)
endif()
