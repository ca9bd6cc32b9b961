# Request handling without the MCU.
mp_add_test(ThreadSysMode_test SOURCES ThreadSysMode_test.cpp LIBS app_thread app_common_api
            LABELS link)
# Against the simulated MCU, at a pseudo-terminal, in private namespaces, with the bench's
# sound card.
if(TARGET sim_mcu_client AND TARGET bench_prompts AND TARGET bench_capture)
  mp_add_test(ThreadSysMode_sim_test SOURCES ThreadSysMode_sim_test.cpp
              LIBS app_thread app_common_api sim_mcu_client bench_prompts LABELS link native_only)
  target_compile_definitions(ThreadSysMode_sim_test PRIVATE MP_ALSA_CONFIG="${MP_ALSA_CONFIG}")
  add_dependencies(ThreadSysMode_sim_test bench_capture bench_mixer)
endif()
