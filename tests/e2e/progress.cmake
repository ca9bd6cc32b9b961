# The progress line of long work (MCU upgrade, SWD programming) end to end: the real tool in
# the bench, once on a terminal and once on pipes. Native only (the bench).
if(TARGET bench AND TARGET sim_mcu AND TARGET mcu_probe AND TARGET bench_prompts)
  mp_add_test(progress_test SOURCES progress_test.cpp LIBS bench bench_prompts uart_api_src
              LABELS startup native_only)
  target_compile_definitions(progress_test PRIVATE
    SWD_SIM_TOOL_DIR="$<TARGET_FILE_DIR:mcu_probe_swd_sim>")
  add_dependencies(progress_test mcu_probe sim_mcu mcu_probe_swd_sim)
endif()
