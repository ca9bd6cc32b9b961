# "AT#LDS_DOCK%" end to end in the bench (simulated MCU, LDS and motor driver), and the offline
# replay tool on a stream recorded off the simulated sensor, and its capture. Native only.
if(TARGET bench AND TARGET sim_mcu AND TARGET sim_lds AND TARGET mcu_probe AND TARGET lds_replay
   AND TARGET bench_prompts AND TARGET bench_fake_process)
  # native_only: qemu-user does not pass on the lds_motor ioctls.
  mp_add_test(lds_dock_test SOURCES lds_dock_test.cpp LIBS bench bench_prompts sim_lds_line
              LABELS lds e2e native_only)
  target_compile_definitions(lds_dock_test PRIVATE SIM_LDS="$<TARGET_FILE:sim_lds>"
                                                   LDS_REPLAY="$<TARGET_FILE:lds_replay>"
                                                   FAKE_PROCESS="$<TARGET_FILE:bench_fake_process>"
                                                   MP_ALSA_CONFIG="${MP_BENCH_ALSA_CONFIG}")
  add_dependencies(lds_dock_test mcu_probe sim_mcu sim_lds lds_replay bench_capture bench_mixer
                  bench_fake_process)
  # Several runs of the tool, one waiting out the info block's three attempts.
  set_tests_properties(lds_dock_test PROPERTIES TIMEOUT 600)
endif()
