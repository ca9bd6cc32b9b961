# Scan-line parsing and the pass window, on every target.
mp_add_test(wifi_test SOURCES wifi_test.cpp LIBS app_fac_bit app_swd app_thread app_common_api
            LABELS devices)
# The commands through the whole tool, and the BIT worker through the case runner by a small
# driver, inside the bench with stub host commands (native builds only).
if(TARGET bench AND TARGET mcu_probe)
  add_executable(wifi_driver ${MP_TEST_DIR}/wifi_driver.cpp)
  target_include_directories(wifi_driver PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(wifi_driver PRIVATE app_fac_bit app_swd app_thread app_common_api
                                            uart_api_obj Threads::Threads)
  mp_add_test(wifi_bench_test SOURCES wifi_bench_test.cpp LIBS bench LABELS devices e2e)
  target_compile_definitions(wifi_bench_test PRIVATE WIFI_DRIVER="$<TARGET_FILE:wifi_driver>")
  add_dependencies(wifi_bench_test wifi_driver mcu_probe)
endif()
