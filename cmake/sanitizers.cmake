# MP_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# MP_SANITIZE=thread with ThreadSanitizer. Any finding fails the test.
# MP_SANITIZE=fuzz (clang only) instruments everything for libFuzzer under ASan and UBSan; the
# fuzz targets link the fuzzer's driver themselves.
if(MP_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(MP_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(MP_SANITIZE STREQUAL "fuzz")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MP_SANITIZE=fuzz needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(NOT MP_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "MP_SANITIZE must be none, address, thread or fuzz")
endif()

# The shipped tool and its library carry the parts of the C++ runtime they use: loading and
# relocating the shared runtime is about half of a short command's start-up. Sanitized builds
# keep the shared runtime, whose allocation functions the sanitizers replace. The unwinder
# (libgcc_s) stays shared, so cancellation unwinds one way through both.
# A shared library keeps its copy to itself, so it never serves the runtime to its users.
function(mp_static_cxx_runtime target)
  if(MP_SANITIZE STREQUAL "none" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE -static-libstdc++)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
      target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
    endif()
  endif()
endfunction()
