mp_add_test(ApiWifiLed_test SOURCES ApiWifiLed_test.cpp LIBS app_common_api LABELS foundation native_only)
