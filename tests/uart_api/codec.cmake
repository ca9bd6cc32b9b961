mp_add_test(codec_test SOURCES codec_test.cpp LIBS uart_api_src LABELS link)
