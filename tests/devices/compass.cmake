# The compass test's own parts, on every target.
mp_add_test(compass_test SOURCES compass_test.cpp
            LIBS app_fac_bit app_swd app_thread app_common_api LABELS devices)

# Against the simulated sensor in the bench: the factory command through the whole tool, and
# the BIT worker through the case runner by a driver.
if(TARGET bench AND TARGET sim_compass AND TARGET mcu_probe)
  add_executable(compass_driver ${MP_TEST_DIR}/compass_driver.cpp)
  target_include_directories(compass_driver PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(compass_driver PRIVATE app_fac_bit app_swd app_thread app_common_api
                                               uart_api_obj Threads::Threads)
  # native_only: qemu-user does not pass on the st480 ioctls.
  mp_add_test(compass_bench_test SOURCES compass_bench_test.cpp LIBS bench
              LABELS devices e2e native_only)
  target_compile_definitions(compass_bench_test PRIVATE
                             SIM_COMPASS="$<TARGET_FILE:sim_compass>"
                             COMPASS_DRIVER="$<TARGET_FILE:compass_driver>")
  add_dependencies(compass_bench_test sim_compass compass_driver mcu_probe)
endif()
