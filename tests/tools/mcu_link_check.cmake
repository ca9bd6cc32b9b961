if(TARGET sim_mcu_client AND TARGET mcu_link_check)
  mp_add_test(mcu_link_check_test SOURCES mcu_link_check_test.cpp LIBS sim_mcu_client
              LABELS link native_only)
  target_compile_definitions(mcu_link_check_test
                             PRIVATE MCU_LINK_CHECK_PATH="$<TARGET_FILE:mcu_link_check>")
  add_dependencies(mcu_link_check_test mcu_link_check)
endif()
