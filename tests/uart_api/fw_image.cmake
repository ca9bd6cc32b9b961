mp_add_test(fw_image_test SOURCES fw_image_test.cpp LIBS uart_api_src LABELS link)
