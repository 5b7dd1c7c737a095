brimor_tests(e2e test_support standin voskel gantrel io base)
target_compile_definitions(e2e_test PRIVATE BRIMOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                            BRIMOR_BINARY="$<TARGET_FILE:brimor>"
                                            BRIMOR_VERSION="${PROJECT_VERSION}")
add_dependencies(e2e_test brimor)

# The generated matrix runs some hundred playbooks in one test: within three minutes on the
# sanitizer build, which a loaded machine can stretch past the common limit.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/e2e_limits.cmake
     "set_tests_properties(Matrix.GeneratedPlaybooksEndAsTheirShapesSay PROPERTIES TIMEOUT 360)\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/e2e_limits.cmake)
