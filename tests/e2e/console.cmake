# End-to-end console tests: the real mcu_probe in the bench, keys typed on its terminal, the
# simulated MCU's journal read package by package. Native only (the bench).
if(TARGET bench AND TARGET sim_mcu AND TARGET mcu_probe AND TARGET bench_prompts)
  mp_add_test(console_test SOURCES console_test.cpp LIBS bench bench_prompts LABELS console e2e)
  add_dependencies(console_test mcu_probe sim_mcu)
  # Several bench runs, one of them ten seconds of flooding.
  set_tests_properties(console_test PROPERTIES TIMEOUT 900)
endif()
