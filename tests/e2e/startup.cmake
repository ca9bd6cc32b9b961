# The tool with a simulated SWD target in place of /dev/mem, for the -X and -x runs; built as
# "mcu_probe" in a folder of its own that those runs put in PATH. Every build has it: the armhf
# build's runs in the bench in place of the native one's (MP_BENCH_TARGET).
if(TARGET mcu_probe)
  set(tool_main ${PROJECT_SOURCE_DIR}/app/main.cpp)
  set_source_files_properties(${tool_main} PROPERTIES COMPILE_DEFINITIONS main=mcu_probe_main)
  add_executable(mcu_probe_swd_sim ${tool_main} ${MP_TEST_DIR}/swd_sim_main.cpp
                                   ${MP_TEST_DIR}/../swd/sim_swd_target.cpp)
  target_include_directories(mcu_probe_swd_sim PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(mcu_probe_swd_sim PRIVATE mcu_probe_core uart_api)
  set_target_properties(mcu_probe_swd_sim PROPERTIES OUTPUT_NAME mcu_probe
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/swd_sim)
endif()

# End-to-end start-up tests: the real mcu_probe in the bench against the simulated MCU, and the
# image maker that the tests' firmware files and the demo share (native builds: the bench).
if(TARGET bench AND TARGET sim_mcu AND TARGET mcu_probe AND TARGET bench_prompts)
  mp_add_test(startup_test SOURCES startup_test.cpp
              LIBS bench sim_mcu_client bench_prompts uart_api_src
              LABELS startup e2e)
  target_compile_definitions(startup_test PRIVATE MP_ALSA_CONFIG="${MP_BENCH_ALSA_CONFIG}"
    SWD_SIM_TOOL_DIR="$<TARGET_FILE_DIR:mcu_probe_swd_sim>")
  add_dependencies(startup_test mcu_probe sim_mcu bench_capture bench_mixer mcu_probe_swd_sim)
  # Many bench runs, one after the other, and the load run.
  set_tests_properties(startup_test PROPERTIES TIMEOUT 900)

  add_executable(make_fw_image ${MP_TEST_DIR}/make_fw_image.cpp)
  target_link_libraries(make_fw_image PRIVATE uart_api_obj uart_api_src)
endif()
