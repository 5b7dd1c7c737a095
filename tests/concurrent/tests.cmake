# The tests whose code under test runs on several threads carry the label "concurrent" as well as
# their folder's, so that CI runs them under ThreadSanitizer: `scripts/test tsan -L concurrent`.
# Their files mark them (tests/support/threads.h); brimor_tests() reads the marks.
#
# The test names are known only when CTest lists each program's tests, so the labels are set by a
# script that CTest reads after the lists: deferred to the end of this folder, behind the
# scripts that gtest_discover_tests added.
function(brimor_label_concurrent_tests)
  set(script "")
  get_property(programs GLOBAL PROPERTY brimor_concurrent_programs)
  foreach(target IN LISTS programs)
    get_property(starts GLOBAL PROPERTY brimor_concurrent_${target})
    list(POP_FRONT starts folder)
    list(TRANSFORM starts REPLACE "[.]" "[.]")
    list(JOIN starts "|" pattern)
    string(APPEND script
           "foreach(name IN LISTS ${target}_TESTS)\n"
           "  if(name MATCHES \"^(${pattern})\")\n"
           "    set_tests_properties(\"\${name}\" PROPERTIES LABELS \"${folder};concurrent\")\n"
           "  endif()\n"
           "endforeach()\n")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/concurrent_labels.cmake "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
                                         ${CMAKE_CURRENT_BINARY_DIR}/concurrent_labels.cmake)
endfunction()
cmake_language(DEFER CALL brimor_label_concurrent_tests)
