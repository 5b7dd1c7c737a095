brimor_tests(workflow/errors workflow_errors)
