brimor_tests(workflow/views workflow_views test_support)
