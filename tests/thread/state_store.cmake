mp_add_test(state_store_test SOURCES state_store_test.cpp LIBS app_thread app_common_api LABELS foundation)
