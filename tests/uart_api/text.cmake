mp_add_test(text_test SOURCES text_test.cpp LABELS link)
