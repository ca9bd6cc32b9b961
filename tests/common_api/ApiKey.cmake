# Pseudo-terminals.
mp_add_test(ApiKey_test SOURCES ApiKey_test.cpp LIBS app_common_api LABELS foundation native_only)
