brimor_tests(workflow/eval workflow_eval test_support standin)
