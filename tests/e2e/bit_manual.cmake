# End-to-end manual BIT sequence: the real mcu_probe in the bench, the operator's buttons pressed
# through the simulated MCU, the prompts read back from the captured sound, the AP cases against
# the simulated LDS and compass. Native only (bench).
if(TARGET bench AND TARGET sim_mcu AND TARGET mcu_probe AND TARGET bench_prompts
   AND TARGET sim_lds AND TARGET sim_compass)
  # native_only: qemu-user does not pass on the st480 and lds_motor ioctls of the AP cases.
  mp_add_test(bit_manual_test SOURCES bit_manual_test.cpp LIBS bench bench_prompts
              LABELS bit e2e native_only)
  target_compile_definitions(bit_manual_test PRIVATE MP_ALSA_CONFIG="${MP_BENCH_ALSA_CONFIG}"
                             SIM_LDS="$<TARGET_FILE:sim_lds>"
                             SIM_COMPASS="$<TARGET_FILE:sim_compass>")
  add_dependencies(bit_manual_test mcu_probe sim_mcu sim_lds sim_compass bench_capture
                   bench_mixer)
  # Several live runs of some seconds each.
  set_tests_properties(bit_manual_test PROPERTIES TIMEOUT 600)
endif()
