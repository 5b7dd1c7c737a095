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
# own, labelled with the folder.
function(brimor_tests folder)
  string(REPLACE "/" "_" target "${folder}_test")
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${folder}/*.cpp)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARGN} GTest::gmock_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES LABELS ${folder} TIMEOUT 180)
endfunction()
