brimor_tests(utility utility test_support)
