mp_add_test(ApiMsg_test SOURCES ApiMsg_test.cpp LIBS app_common_api LABELS foundation)
# Private mount and IPC namespaces.
mp_add_test(ApiMsg_ns_test SOURCES ApiMsg_ns_test.cpp LIBS app_common_api
            LABELS foundation native_only)
