mp_add_test(log_rotation_test SOURCES log_rotation_test.cpp LIBS app_common_api LABELS hardening)
