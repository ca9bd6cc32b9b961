mp_add_test(ApiProcess_test SOURCES ApiProcess_test.cpp LIBS app_common_api LABELS foundation native_only)
