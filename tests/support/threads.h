#pragma once

#include <initializer_list>
#include <string_view>

// Tests that run code on several threads carry the CTest label "concurrent", which CI runs under
// ThreadSanitizer. A test file names its threaded tests with
//
//   BRIMOR_CONCURRENT_TESTS("Walk.", "Resume.OfTwoAnswersAtOnce");
//
// at namespace scope: each text is the start of the full names ("Suite.Test") of the tests that it
// marks. CMake reads the texts from the source to set the label (cmake/Modules.cmake), and the
// test program registers them, so that a test which starts a thread without being marked fails
// in every build but the ThreadSanitizer one (threads.cpp says which threads count).
#define BRIMOR_CONCURRENT_TESTS(...)                           \
  [[maybe_unused]] static const bool brimor_concurrent_tests = \
      ::test::mark_concurrent_tests({__VA_ARGS__})

namespace test {

// Registers the starts of the names of the tests that run threads; always true.
bool mark_concurrent_tests(std::initializer_list<std::string_view> name_starts);

}  // namespace test
