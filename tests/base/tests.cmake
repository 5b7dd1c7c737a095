brimor_tests(base base)
# The settings test reads the repository's own config.ini.
target_compile_definitions(base_test PRIVATE BRIMOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
