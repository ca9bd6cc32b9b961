mp_add_test(ap_bit_case_test SOURCES ap_bit_case_test.cpp LIBS app_fac_bit app_swd app_thread
            app_common_api LABELS bit)
