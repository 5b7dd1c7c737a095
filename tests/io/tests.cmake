brimor_tests(io io test_support)
# The cache's tests cut its connections from the server's side.
target_link_libraries(io_test PRIVATE PkgConfig::hiredis)
