if(TARGET bench_capture AND TARGET bench_prompts)
  mp_add_test(sound_test SOURCES sound_test.cpp LIBS app_thread app_common_api bench_prompts
              LABELS sound native_only)
  target_compile_definitions(sound_test PRIVATE MP_ALSA_CONFIG="${MP_ALSA_CONFIG}")
  add_dependencies(sound_test bench_capture bench_mixer)
endif()
