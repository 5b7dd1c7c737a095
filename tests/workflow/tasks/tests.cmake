brimor_tests(workflow/tasks workflow_tasks test_support)
