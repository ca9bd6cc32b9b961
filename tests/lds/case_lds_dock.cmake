# The dock test's conversion, warm-up, score window and framing, on every target.
mp_add_test(case_lds_dock_test SOURCES case_lds_dock_test.cpp
            LIBS app_fac_bit app_swd app_thread app_common_api LABELS lds)
