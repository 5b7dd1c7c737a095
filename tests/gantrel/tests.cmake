brimor_tests(gantrel gantrel standin test_support)
