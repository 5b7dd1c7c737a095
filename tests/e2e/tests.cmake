brimor_tests(e2e test_support standin voskel gantrel io base)
target_compile_definitions(e2e_test PRIVATE BRIMOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                            BRIMOR_BINARY="$<TARGET_FILE:brimor>")
add_dependencies(e2e_test brimor)
