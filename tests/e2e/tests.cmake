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

# Every answer that the e2e tests receive is recorded and then held to docs/openapi.json, strictly:
# the recording is cleared before the first of them and checked after the last.
set(e2e_answers ${CMAKE_CURRENT_BINARY_DIR}/e2e_answers)
add_test(NAME e2e.AnswerRecordIsCleared COMMAND ${CMAKE_COMMAND} -E rm -rf ${e2e_answers})
add_test(NAME e2e.AnswersMatchTheApiDocument
         COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/answers_match_api.py
                 ${PROJECT_SOURCE_DIR}/docs/openapi.json ${e2e_answers})
set_tests_properties(e2e.AnswerRecordIsCleared PROPERTIES FIXTURES_SETUP e2e_answers LABELS e2e)
set_tests_properties(e2e.AnswersMatchTheApiDocument PROPERTIES FIXTURES_CLEANUP e2e_answers
                                                               LABELS e2e TIMEOUT 120)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/e2e_answers.cmake
     "foreach(name IN LISTS e2e_test_TESTS)\n"
     "  set_tests_properties(\"\${name}\" PROPERTIES FIXTURES_REQUIRED e2e_answers\n"
     "                       ENVIRONMENT BRIMORDEV_ANSWER_LOG=${e2e_answers})\n"
     "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/e2e_answers.cmake)
