# End-to-end factory and BIT commands: the real mcu_probe in the bench (native only).
if(TARGET bench AND TARGET sim_mcu AND TARGET mcu_probe AND TARGET bench_prompts)
  mp_add_test(factory_test SOURCES factory_test.cpp LIBS bench bench_prompts
              LABELS factory e2e)
  target_compile_definitions(factory_test PRIVATE MP_ALSA_CONFIG="${MP_BENCH_ALSA_CONFIG}")
  add_dependencies(factory_test mcu_probe sim_mcu bench_capture bench_mixer)
  # Many bench runs one after the other, two of them waiting out the MCU's answer.
  set_tests_properties(factory_test PROPERTIES TIMEOUT 900)
endif()
