# The full information report: the real mcu_probe in the bench with the simulated MCU and LDS.
if(TARGET bench AND TARGET sim_mcu AND TARGET sim_lds AND TARGET mcu_probe
   AND TARGET sim_mcu_client)
  mp_add_test(fullinfo_test SOURCES fullinfo_test.cpp LIBS bench sim_mcu_client
              LABELS apcmd e2e)
  target_compile_definitions(fullinfo_test PRIVATE SIM_LDS="$<TARGET_FILE:sim_lds>")
  add_dependencies(fullinfo_test mcu_probe sim_mcu sim_lds)
endif()
