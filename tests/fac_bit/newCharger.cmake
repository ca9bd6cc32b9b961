mp_add_test(newCharger_test SOURCES newCharger_test.cpp
            LIBS app_fac_bit app_swd app_thread app_common_api LABELS lds)
