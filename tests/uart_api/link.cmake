if(TARGET sim_mcu_client)
  mp_add_test(link_test SOURCES link_test.cpp LIBS sim_mcu_client LABELS link native_only)
endif()
