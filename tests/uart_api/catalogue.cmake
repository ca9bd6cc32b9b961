mp_add_test(catalogue_test SOURCES catalogue_test.cpp LABELS foundation)
