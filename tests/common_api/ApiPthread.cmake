mp_add_test(ApiPthread_test SOURCES ApiPthread_test.cpp LIBS app_common_api LABELS foundation)
