# The LDS link's own parts, on every target.
mp_add_test(lds_case_test SOURCES lds_case_test.cpp
            LIBS app_fac_bit app_swd app_thread app_common_api LABELS lds)
