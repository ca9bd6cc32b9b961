mp_add_test(swd_test SOURCES swd_test.cpp sim_swd_target.cpp
            LIBS app_swd app_common_api LABELS swd)
mp_add_test(flash_test SOURCES flash_test.cpp sim_swd_target.cpp
            LIBS app_swd app_common_api LABELS swd)
mp_add_test(DoSwd_test SOURCES DoSwd_test.cpp sim_swd_target.cpp
            LIBS app_swd app_common_api LABELS swd native_only)
mp_add_test(gpio_contrl_test SOURCES gpio_contrl_test.cpp
            LIBS app_swd app_common_api LABELS swd native_only)
