# Fuzz targets: each is one LLVMFuzzerTestOneInput over a parser, with a seed corpus in
# corpus/<name>/ (crashes found are added there as regression inputs) and, where the inputs
# are made of words, a dictionary corpus/<name>.dict.
# - MP_SANITIZE=fuzz (clang): libFuzzer programs <name>_fuzz, each run for MP_FUZZ_SECONDS
#   as a test (label fuzz); longer runs: see docs/RELIABILITY.md.
# - Every other configuration: <name>_replay runs the corpus once through the same target,
#   so the regression inputs are checked under every sanitizer and on armhf.
set(MP_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs as a test")

function(mp_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM F_SOURCES PREPEND ${MP_TEST_DIR}/)
  set(corpus ${MP_TEST_DIR}/corpus/${name})
  if(MP_SANITIZE STREQUAL "fuzz")
    add_executable(${name}_fuzz ${F_SOURCES})
    target_link_libraries(${name}_fuzz PRIVATE ${F_LIBS} uart_api_obj Threads::Threads)
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
    add_test(NAME ${name}_fuzz COMMAND bash ${MP_TEST_DIR}/run_fuzz.sh
                                       $<TARGET_FILE:${name}_fuzz> ${corpus} ${MP_FUZZ_SECONDS})
    set_tests_properties(${name}_fuzz PROPERTIES LABELS "hardening;fuzz" TIMEOUT 600)
  else()
    add_executable(${name}_replay ${F_SOURCES} ${MP_TEST_DIR}/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS} uart_api_obj Threads::Threads)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${corpus})
    set_tests_properties(${name}_replay PROPERTIES LABELS hardening TIMEOUT 300)
  endif()
endfunction()

mp_add_fuzz(mcu_frame SOURCES mcu_frame_fuzz.cpp LIBS uart_api_src)
mp_add_fuzz(report_items SOURCES report_items_fuzz.cpp LIBS app_thread app_common_api)
mp_add_fuzz(lds_info SOURCES lds_info_fuzz.cpp LIBS app_fac_bit app_swd app_thread
                                                    app_common_api)
mp_add_fuzz(wav_chunks SOURCES wav_chunks_fuzz.cpp LIBS app_thread app_common_api)
mp_add_fuzz(at_command SOURCES at_command_fuzz.cpp LIBS app_fac_bit app_swd app_thread
                                                        app_common_api)
mp_add_fuzz(lds_dock SOURCES lds_dock_fuzz.cpp LIBS app_fac_bit app_swd app_thread
                                                    app_common_api)
mp_add_fuzz(sys_info SOURCES sys_info_fuzz.cpp LIBS app_fac_bit app_swd app_thread
                                                    app_common_api)
mp_add_fuzz(bit_answer SOURCES bit_answer_fuzz.cpp LIBS app_fac_bit app_swd app_thread
                                                        app_common_api)
mp_add_fuzz(fw_image SOURCES fw_image_fuzz.cpp LIBS uart_api_src)
mp_add_fuzz(host_files SOURCES host_files_fuzz.cpp LIBS app_fac_bit app_swd app_thread
                                                        app_common_api)
