# The seeded random soak: commands, upgrades, SWD runs, consoles and sounds against faults,
# signals and overlapping runs (native only). CI runs a short fixed set of rounds; scripts/soak
# runs it for as long as asked (figures in docs/RELIABILITY.md).
if(TARGET bench AND TARGET sim_mcu AND TARGET sim_lds AND TARGET mcu_probe
   AND TARGET bench_prompts)
  add_executable(soak ${MP_TEST_DIR}/soak.cpp)
  target_link_libraries(soak PRIVATE bench bench_prompts uart_api_src uart_api_obj test_support)
  target_compile_definitions(soak PRIVATE MP_ALSA_CONFIG="${MP_BENCH_ALSA_CONFIG}"
    SIM_LDS="$<TARGET_FILE:sim_lds>" SWD_SIM_TOOL_DIR="$<TARGET_FILE_DIR:mcu_probe_swd_sim>")
  add_dependencies(soak mcu_probe sim_mcu sim_lds bench_capture bench_mixer mcu_probe_swd_sim)
  # The plain native build only: the sanitizers' runs already cover the same endings in the
  # fault and overlap suites, and their slower tool would only stretch CI.
  if(MP_SANITIZE STREQUAL "none")
    add_test(NAME soak_short COMMAND soak --seed 31 --rounds 12 --motor-check)
    set_tests_properties(soak_short PROPERTIES LABELS "hardening;native_only" TIMEOUT 300)
  endif()
endif()
