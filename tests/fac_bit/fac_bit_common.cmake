if(TARGET sim_mcu_client)
  mp_add_test(fac_bit_common_test SOURCES fac_bit_common_test.cpp
              LIBS app_fac_bit app_swd app_thread app_common_api sim_mcu_client
              LABELS factory native_only)
endif()
