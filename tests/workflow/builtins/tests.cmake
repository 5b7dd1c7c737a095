brimor_tests(workflow/builtins workflow_builtins workflow_tasks test_support standin)
target_compile_definitions(workflow_builtins_test PRIVATE BRIMOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
