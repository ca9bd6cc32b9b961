# The bench exists only in native builds (sim/ is not built for the robot).
if(TARGET bench)
  add_executable(bench_shim_reader ${MP_TEST_DIR}/shim_reader.cpp)
  mp_add_test(bench_test SOURCES bench_test.cpp LIBS bench LABELS link native_only)
  target_compile_definitions(bench_test PRIVATE
    SHIM_READER="$<TARGET_FILE:bench_shim_reader>"
    MP_BENCH_CLI="$<TARGET_FILE:mp_bench>")
  add_dependencies(bench_test bench_shim_reader mp_bench)
  if(TARGET sim_mcu)
    add_dependencies(bench_test sim_mcu)
  endif()
endif()
