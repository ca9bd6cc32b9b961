# Restore-default and root password commands: the real mcu_probe in the bench (native only).
if(TARGET bench AND TARGET mcu_probe)
  # native_only: qemu-user keeps the tool's own argv, so the rewrite of the command line that
  # the test reads from /proc is not visible under it.
  mp_add_test(system_state_test SOURCES system_state_test.cpp LIBS bench
              LABELS apcmd e2e native_only)
  add_dependencies(system_state_test mcu_probe)
endif()
