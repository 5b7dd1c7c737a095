// Every test program but the end-to-end one holds this file. It counts the threads that each test
// starts and fails the program when a test that is not marked concurrent (threads.h) started
// one, so that no threaded test escapes ThreadSanitizer.
//
// A thread counts when the service's code or the test itself starts it. Threads of loopback
// servers do not: io::HttpServer (which the stand-in platform and the tests' fake peers run on),
// the stand-in, and the mail sink and tunnel of the test support share no memory with the code
// under test, and io::HttpServer's own tests are marked. Nor do libcurl's resolver threads.

#include "support/threads.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <pthread.h>

namespace test {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::string> name_starts;
};

Registry& registry() {
  static Registry kept;
  return kept;
}

}  // namespace

bool mark_concurrent_tests(std::initializer_list<std::string_view> name_starts) {
  Registry& kept = registry();
  const std::scoped_lock lock(kept.mutex);
  for (const std::string_view start : name_starts) kept.name_starts.emplace_back(start);
  return true;
}

}  // namespace test

// ThreadSanitizer starts the threads itself, and every marked test runs under it anyway.
#ifndef BRIMOR_NO_THREAD_CHECK
namespace test {
namespace {

bool marked(std::string_view full_name) {
  Registry& kept = registry();
  const std::scoped_lock lock(kept.mutex);
  for (const std::string& start : kept.name_starts) {
    if (full_name.starts_with(start)) return true;
  }
  return false;
}

// The mangled names of the loopback servers' classes and namespaces.
constexpr std::string_view kLoopbackServers[] = {"N2io10HttpServer", "N7standin", "N4test8SmtpSink",
                                                 "N4test11TunnelProxy"};

// A function's name without its parameters; empty for the standard library's.
std::string readable(const char* symbol) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  std::string name = status == 0 ? demangled : symbol;
  std::free(demangled);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's buffer
  if (name.starts_with("std::")) return {};
  return name.substr(0, name.find('('));
}

// What starts a thread, told by the functions on its stack.
struct Starter {
  bool loopback = false;  // a loopback server or libcurl
  std::string caller;     // the innermost function of this program, for the report
};

Starter starter() {
  Dl_info own{};
  dladdr(reinterpret_cast<void*>(&starter), &own);
  std::array<void*, 48> frames{};
  const int depth = backtrace(frames.data(), static_cast<int>(frames.size()));
  Starter found;
  for (int i = 1; i < depth; ++i) {
    Dl_info frame{};
    if (dladdr(frames[static_cast<std::size_t>(i)], &frame) == 0) continue;
    if (frame.dli_fname != nullptr &&
        std::string_view(frame.dli_fname).find("libcurl") != std::string_view::npos) {
      found.loopback = true;
      return found;
    }
    if (frame.dli_sname == nullptr) continue;
    const std::string_view symbol(frame.dli_sname);
    for (const std::string_view server : kLoopbackServers) {
      if (symbol.find(server) != std::string_view::npos) found.loopback = true;
    }
    if (found.caller.empty() && frame.dli_fname == own.dli_fname && symbol != "pthread_create") {
      found.caller = readable(frame.dli_sname);
    }
  }
  return found;
}

// The threads that the running test has started, and where the first of them started.
struct Started {
  std::mutex mutex;
  int count = 0;
  std::string first_caller;
};

Started& started() {
  static Started kept;
  return kept;
}

// Notes each test that started threads unmarked, and fails the program once all have run.
class ThreadCheck : public ::testing::Environment {
 public:
  void note(const ::testing::TestInfo& info) {
    Started& now = started();
    const std::scoped_lock lock(now.mutex);
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    if (now.count > 0 && !marked(name)) {
      offenders_.push_back(name + " (its first thread starts in " + now.first_caller + ")");
    }
    now.count = 0;
  }

  void TearDown() override {
    for (const std::string& offender : offenders_) {
      ADD_FAILURE() << offender << " starts threads but is not marked concurrent. Name it in a "
                    << "BRIMOR_CONCURRENT_TESTS line of its file (tests/support/threads.h), so "
                    << "that CI runs it under ThreadSanitizer";
    }
  }

 private:
  std::vector<std::string> offenders_;
};

class AtTestEnd : public ::testing::EmptyTestEventListener {
 public:
  explicit AtTestEnd(ThreadCheck& check) : check_(check) {}
  void OnTestEnd(const ::testing::TestInfo& info) override { check_.note(info); }

 private:
  ThreadCheck& check_;
};

// gtest owns both objects from here on.
const bool kInstalled = [] {
  auto* check = new ThreadCheck;  // NOLINT(cppcoreguidelines-owning-memory)
  ::testing::AddGlobalTestEnvironment(check);
  ::testing::UnitTest::GetInstance()->listeners().Append(new AtTestEnd(*check));
  return true;
}();

void count_thread_start() {
  Starter found = starter();
  if (found.loopback) return;
  Started& now = started();
  const std::scoped_lock lock(now.mutex);
  if (now.count++ == 0) now.first_caller = std::move(found.caller);
}

}  // namespace
}  // namespace test

// Every thread of the program starts here, std::thread's included: the program's definition
// comes before the C library's, which it then calls.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  test::count_thread_start();
  return real(thread, attributes, routine, argument);
}
#endif
