# The robot's package is built from the armhf tree: it is checked there.
if(CMAKE_CROSSCOMPILING)
  add_test(NAME package_test
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package_test PROPERTIES LABELS shipping)
endif()
