# The robot's package is built from the armhf tree: it is checked there. With MP_BENCH_PROGRAM
# (a native build's mp_bench) the installed tool also runs in the bench.
set(MP_BENCH_PROGRAM "" CACHE FILEPATH "mp_bench of a native build, for the package test")
if(CMAKE_CROSSCOMPILING)
  add_test(NAME package_test
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${CMAKE_BINARY_DIR}
                   ${MP_BENCH_PROGRAM})
  set_tests_properties(package_test PROPERTIES LABELS shipping)
endif()
