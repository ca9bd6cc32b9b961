# Every command crossed with the faults a station meets: the real mcu_probe in the bench
# (native only).
if(TARGET bench AND TARGET sim_mcu AND TARGET sim_lds AND TARGET mcu_probe
   AND TARGET bench_prompts)
  mp_add_test(sweep_test SOURCES sweep_test.cpp LIBS bench bench_prompts
              LABELS hardening native_only)
  target_compile_definitions(sweep_test PRIVATE SIM_LDS="$<TARGET_FILE:sim_lds>")
  add_dependencies(sweep_test mcu_probe sim_mcu sim_lds)
  set_tests_properties(sweep_test PROPERTIES TIMEOUT 900)
endif()
