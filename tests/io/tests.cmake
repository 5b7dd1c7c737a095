brimor_tests(io io test_support)
