brimor_tests(workflow/apps workflow_apps standin test_support)
