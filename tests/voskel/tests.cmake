brimor_tests(voskel voskel test_support)

# A worker process that the tests kill under a task.
add_executable(voskel_crash_worker ${CMAKE_CURRENT_LIST_DIR}/crash_worker/main.cpp)
target_link_libraries(voskel_crash_worker PRIVATE voskel)
add_dependencies(voskel_test voskel_crash_worker)
target_compile_definitions(voskel_test PRIVATE
  VOSKEL_CRASH_WORKER="$<TARGET_FILE:voskel_crash_worker>"
  VOSKEL_MIGRATION="${PROJECT_SOURCE_DIR}/migrations/001_voskel.sql"
  VOSKEL_SCHEDULE_MIGRATION="${PROJECT_SOURCE_DIR}/migrations/020_schedules.sql")
