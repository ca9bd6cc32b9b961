# The handlers run inside the bench through a small driver (native builds only).
if(TARGET bench)
  add_executable(fac_case_driver ${MP_TEST_DIR}/fac_case_driver.cpp)
  target_link_libraries(fac_case_driver PRIVATE app_fac_bit app_swd app_thread app_common_api
                                                uart_api_obj Threads::Threads)
  mp_add_test(ap_fac_case_test SOURCES ap_fac_case_test.cpp LIBS bench
              LABELS factory native_only)
  target_compile_definitions(ap_fac_case_test PRIVATE
    FAC_CASE_DRIVER="$<TARGET_FILE:fac_case_driver>")
  add_dependencies(ap_fac_case_test fac_case_driver)
endif()
