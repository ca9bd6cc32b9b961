# Restore-default and root password commands: the real mcu_probe in the bench (native only).
if(TARGET bench AND TARGET mcu_probe)
  mp_add_test(system_state_test SOURCES system_state_test.cpp LIBS bench
              LABELS apcmd native_only)
  add_dependencies(system_state_test mcu_probe)
endif()
