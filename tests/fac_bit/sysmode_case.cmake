# Watchdog hand-over, MCU mode switching and power-off: the real mcu_probe in the bench with the
# simulated MCU and a stand-in daemon (native only).
if(TARGET bench AND TARGET sim_mcu AND TARGET mcu_probe AND TARGET bench_fake_process
   AND TARGET bench_prompts)
  mp_add_test(sysmode_case_test SOURCES sysmode_case_test.cpp LIBS bench bench_prompts
              LABELS apcmd e2e)
  target_compile_definitions(sysmode_case_test PRIVATE
    FAKE_PROCESS="$<TARGET_FILE:bench_fake_process>")
  add_dependencies(sysmode_case_test mcu_probe sim_mcu bench_fake_process)
endif()
