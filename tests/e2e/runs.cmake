# Runs one after another against one simulated MCU, as a test station runs the tool (native
# only). MP_BACK_TO_BACK_RUNS sets the number of runs of the long measurement (docs/RELIABILITY.md).
if(TARGET bench AND TARGET sim_mcu AND TARGET mcu_probe AND TARGET bench_prompts)
  mp_add_test(runs_test SOURCES runs_test.cpp LIBS bench bench_prompts
              LABELS factory native_only)
  add_dependencies(runs_test mcu_probe sim_mcu)
  set_tests_properties(runs_test PROPERTIES TIMEOUT 900)
endif()
