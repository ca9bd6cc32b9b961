# MP_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# MP_SANITIZE=thread with ThreadSanitizer. Any finding fails the test.
if(MP_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(MP_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT MP_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "MP_SANITIZE must be none, address or thread")
endif()
