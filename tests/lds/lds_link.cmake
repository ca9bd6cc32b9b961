# The LDS link against the simulated sensor, natively: directly on a temporary path, and
# through a driver inside the bench for the operations on the fixed device paths.
if(TARGET bench AND TARGET sim_lds)
  add_executable(lds_driver ${MP_TEST_DIR}/lds_driver.cpp)
  target_link_libraries(lds_driver PRIVATE app_fac_bit app_swd app_thread app_common_api
                                           uart_api_obj Threads::Threads)
  mp_add_test(lds_link_test SOURCES lds_link_test.cpp
              LIBS app_fac_bit app_swd app_thread app_common_api bench sim_lds_wire sim_lds_line
              LABELS lds native_only)
  target_compile_definitions(lds_link_test PRIVATE SIM_LDS="$<TARGET_FILE:sim_lds>"
                                                   LDS_DRIVER="$<TARGET_FILE:lds_driver>")
  add_dependencies(lds_link_test sim_lds lds_driver)
endif()
