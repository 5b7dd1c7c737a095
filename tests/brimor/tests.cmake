brimor_tests(brimor brimor_commands test_support)
target_compile_definitions(brimor_test PRIVATE BRIMOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
