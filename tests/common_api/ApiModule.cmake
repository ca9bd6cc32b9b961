mp_add_test(ApiModule_test SOURCES ApiModule_test.cpp LIBS app_common_api LABELS foundation native_only)
