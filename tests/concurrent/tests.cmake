# The tests whose code under test runs on several threads carry the label "concurrent" as well as
# their folder's, so that CI runs them under ThreadSanitizer: `scripts/test tsan -L concurrent`.
# Each entry is a test program, its folder's label, and a pattern of the test names to label.
set(brimor_concurrent_tests
    "voskel_test|voskel|^(WorkerTest|BeatTest)[.]"
    "io_test|io|^(HttpServer|HttpServerTest|Broker)[.]|^CacheTest[.]IncrementStartsAtTheInitialValue|^HttpClientTest[.]IsSafeToShare|^HttpClient[.]ReusesItsConnection"
    "base_test|base|^Logger[.]WritesOneLinePerEntry"
    "jinja_test|jinja|^Threads[.]"
    "workflow_models_test|workflow/models|^Families[.]"
    "workflow_eval_test|workflow/eval|^(Walk|Branches|Loops|Call|ChildCompletion|Delays)[.]"
    "workflow_views_test|workflow/views|^InputResume[.]|^Resume[.]OfTwoAnswersAtOnce|^PendingInputs[.]DeletingOneLeavesARunThatEnded|^MailSettingsApi[.]PostsAtTheSameTime"
    "workflow_tasks_test|workflow/tasks|^(EvalTask|Revoke|Deliveries|Instructions)[.]|^WakeUp[.]OverlappingWakeUps|^Watchdog[.]ARunThatMovesOnMeanwhile"
    "workflow_reader_test|workflow/reader|^Layouts[.]AreSharedByReadings"
    "workflow_environment_test|workflow/environment|^Picklists[.]TheFamilysMutex"
    "workflow_builtins_test|workflow/builtins|^Notify[.]SilentServersTimeOut"
    "rules_engine_ombrels_test|rules_engine/ombrels|^Queues[.]RoundRobinStaysEven"
    "brimor_test|brimor|^Migrations[.]ApplyOnceEvenWhenTwoProcesses")

# The test names are known only when CTest lists each program's tests, so the labels are set by a
# script that CTest reads after the lists: deferred to the end of this folder, behind the
# scripts that gtest_discover_tests added.
function(brimor_label_concurrent_tests)
  set(script "")
  foreach(entry IN LISTS brimor_concurrent_tests)
    string(REPLACE "|" ";" parts "${entry}")
    list(POP_FRONT parts target folder)
    list(JOIN parts "|" pattern)
    if(NOT TARGET ${target})
      continue()
    endif()
    string(APPEND script
           "foreach(name IN LISTS ${target}_TESTS)\n"
           "  if(name MATCHES \"${pattern}\")\n"
           "    set_tests_properties(\"\${name}\" PROPERTIES LABELS \"${folder};concurrent\")\n"
           "  endif()\n"
           "endforeach()\n")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/concurrent_labels.cmake "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
                                         ${CMAKE_CURRENT_BINARY_DIR}/concurrent_labels.cmake)
endfunction()
cmake_language(DEFER CALL brimor_label_concurrent_tests)
