brimor_tests(workflow/reader workflow_reader gantrel voskel standin test_support)
