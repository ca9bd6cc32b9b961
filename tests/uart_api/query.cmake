if(TARGET sim_mcu_client)
  mp_add_test(query_test SOURCES query_test.cpp LIBS sim_mcu_client LABELS link native_only)
endif()
