# Overlapping runs and endings at bad moments, end to end in the bench (native only).
if(TARGET bench AND TARGET sim_mcu AND TARGET mcu_probe AND TARGET bench_prompts)
  mp_add_test(overlap_test SOURCES overlap_test.cpp LIBS bench bench_prompts uart_api_src
              LABELS hardening native_only)
  target_compile_definitions(overlap_test PRIVATE MP_ALSA_CONFIG="${MP_ALSA_CONFIG}"
    SWD_SIM_TOOL_DIR="$<TARGET_FILE_DIR:mcu_probe_swd_sim>")
  add_dependencies(overlap_test mcu_probe sim_mcu bench_capture bench_mixer mcu_probe_swd_sim)
  set_tests_properties(overlap_test PROPERTIES TIMEOUT 900)
endif()
