mp_add_test(bit_common_test SOURCES bit_common_test.cpp
            LIBS app_fac_bit app_swd app_thread app_common_api
            LABELS bit)
