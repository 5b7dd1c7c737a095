# brimor_module(<name> [PUBLIC <library>...] [PRIVATE <library>...])
# A library made of the .cpp files of the current folder.
function(brimor_module name)
  file(GLOB sources CONFIGURE_DEPENDS *.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} ${ARGN})
endfunction()

# brimor_tests(<folder> <library>...)
# One test program from the .cpp files of tests/<folder>. CTest runs each test as a process of its
# own, labelled with the folder, and also "concurrent" when its file marks it so (threads.h).
function(brimor_tests folder)
  string(REPLACE "/" "_" target "${folder}_test")
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${folder}/*.cpp)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gmock_main)
  brimor_read_concurrent_marks(${target} ${folder} ${sources})
  # The end-to-end tests drive the service's own processes: their threads run there.
  if(NOT folder STREQUAL "e2e")
    target_link_libraries(${target} PRIVATE test_threads)
    # The thread check names the functions that start each thread, which needs their symbols.
    set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES LABELS ${folder} TIMEOUT 180)
endfunction()

# brimor_read_concurrent_marks(<target> <folder> <source>...)
# Collects the name starts of the BRIMOR_CONCURRENT_TESTS lines of the sources, for the labels
# that tests/concurrent/tests.cmake sets once CTest knows the test names.
function(brimor_read_concurrent_marks target folder)
  set(starts "")
  foreach(source IN LISTS ARGN)
    file(READ ${source} text)
    string(REGEX MATCHALL "\nBRIMOR_CONCURRENT_TESTS\\([^)]*\\)" marks "${text}")
    foreach(mark IN LISTS marks)
      string(REGEX MATCHALL "\"[^\"]+\"" quoted "${mark}")
      foreach(start IN LISTS quoted)
        string(REPLACE "\"" "" start "${start}")
        list(APPEND starts "${start}")
      endforeach()
    endforeach()
  endforeach()
  if(starts)
    set_property(GLOBAL APPEND PROPERTY brimor_concurrent_programs "${target}")
    set_property(GLOBAL PROPERTY brimor_concurrent_${target} "${folder}" ${starts})
  endif()
endfunction()
