mp_add_test(fac_bit_main_test SOURCES fac_bit_main_test.cpp
            LIBS app_fac_bit app_swd app_thread app_common_api LABELS factory)
