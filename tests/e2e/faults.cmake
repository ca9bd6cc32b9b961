# Fault injection end to end: the real mcu_probe in the bench against a misbehaving robot,
# signals at random moments, a full log partition (native only).
if(TARGET bench AND TARGET sim_mcu AND TARGET mcu_probe AND TARGET bench_prompts)
  mp_add_test(faults_test SOURCES faults_test.cpp LIBS bench bench_prompts uart_api_src
              LABELS hardening e2e)
  target_compile_definitions(faults_test PRIVATE MP_ALSA_CONFIG="${MP_BENCH_ALSA_CONFIG}"
    SWD_SIM_TOOL_DIR="$<TARGET_FILE_DIR:mcu_probe_swd_sim>")
  add_dependencies(faults_test mcu_probe sim_mcu bench_capture bench_mixer mcu_probe_swd_sim)
  set_tests_properties(faults_test PROPERTIES TIMEOUT 900)
endif()
