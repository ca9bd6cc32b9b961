mp_add_test(clock_test SOURCES clock_test.cpp LABELS foundation)
