mp_add_test(swd_test SOURCES swd_test.cpp sim_swd_target.cpp
            LIBS app_swd app_common_api LABELS swd)
mp_add_test(flash_test SOURCES flash_test.cpp sim_swd_target.cpp
            LIBS app_swd app_common_api uart_api_src LABELS swd)
mp_add_test(DoSwd_test SOURCES DoSwd_test.cpp sim_swd_target.cpp
            LIBS app_swd app_common_api LABELS swd native_only)
mp_add_test(gpio_contrl_test SOURCES gpio_contrl_test.cpp
            LIBS app_swd app_common_api LABELS swd native_only)

# OpenOCD, an independent SWD host, programs the simulated target through a bridge preloaded
# into it (openocd_gpio_bridge.cpp). The bridge runs inside OpenOCD, which is neither
# instrumented nor built for armhf: the test runs in the native, uninstrumented build and
# skips elsewhere, saying why.
if(NOT CMAKE_CROSSCOMPILING AND MP_SANITIZE STREQUAL "none")
  add_library(openocd_gpio_bridge SHARED ${MP_TEST_DIR}/openocd_gpio_bridge.cpp
                                         ${MP_TEST_DIR}/sim_swd_target.cpp)
  target_include_directories(openocd_gpio_bridge PRIVATE ${PROJECT_SOURCE_DIR}/app
                                                         ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(openocd_gpio_bridge PRIVATE dl)
  set(openocd_bridge "$<TARGET_FILE:openocd_gpio_bridge>")
else()
  set(openocd_bridge "")
endif()
mp_add_test(openocd_test SOURCES openocd_test.cpp sim_swd_target.cpp
            LIBS app_swd app_common_api LABELS swd native_only)
target_compile_definitions(openocd_test PRIVATE MP_OPENOCD_BRIDGE="${openocd_bridge}")
if(TARGET openocd_gpio_bridge)
  add_dependencies(openocd_test openocd_gpio_bridge)
endif()
