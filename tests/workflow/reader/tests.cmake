brimor_tests(workflow/reader workflow_reader gantrel voskel test_support)
