brimor_tests(rest rest test_support)
