mp_add_test(ApiLog_test SOURCES ApiLog_test.cpp LIBS app_common_api LABELS foundation)
