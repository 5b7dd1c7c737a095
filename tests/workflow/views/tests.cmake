brimor_tests(workflow/views workflow_views standin test_support)
