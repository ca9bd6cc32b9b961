if(TARGET sim_mcu_client)
  mp_add_test(sim_mcu_test SOURCES sim_mcu_test.cpp LIBS sim_mcu_client uart_api_src
              LABELS link native_only)
endif()
