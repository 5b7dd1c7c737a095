brimor_tests(base base)
