#pragma once

// What the steps that talk to mail, chat and shell servers share: ports, time-outs, flags, lists
// of addresses and texts that go into a protocol line. No part of the step library's interface.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "base/value.h"
#include "io/http_client.h"
#include "workflow/builtins/arguments.h"
#include "workflow/builtins/step_function.h"

namespace workflow::builtins {

// A whole number from `lowest` to `highest`, or `when_absent` when the argument is absent or null.
inline std::int64_t optional_integer(const StepCall& call, std::string_view name,
                                     std::int64_t when_absent, std::int64_t lowest,
                                     std::int64_t highest) {
  const base::Value& given = call.argument(name);
  if (given.is_null()) return when_absent;
  if (!given.is_integer() || given.as_integer() < lowest || given.as_integer() > highest) {
    throw wrong_argument(name, fmt::format("a whole number from {} to {}", lowest, highest), given);
  }
  return given.as_integer();
}

// A port number, or `when_absent`.
inline int optional_port(const StepCall& call, std::string_view name, int when_absent) {
  return static_cast<int>(optional_integer(call, name, when_absent, 1, 65535));
}

// A yes or no, or `when_absent` when the argument is absent or null.
inline bool optional_flag(const StepCall& call, std::string_view name, bool when_absent) {
  const base::Value& given = call.argument(name);
  if (given.is_null()) return when_absent;
  if (!given.is_bool()) throw wrong_argument(name, "true or false", given);
  return given.as_bool();
}

// Seconds to wait, `when_absent` by default, cut to what the task's deadline leaves.
inline base::Duration wait_limit(const StepCall& call, std::string_view name,
                                 std::int64_t when_absent) {
  const base::Value& given = call.argument(name);
  double seconds = static_cast<double>(when_absent);
  if (!given.is_null()) {
    if (!given.is_number() || given.as_number() <= 0) {
      throw wrong_argument(name, "a positive number of seconds", given);
    }
    seconds = given.as_number();
  }
  return call.context.deadline.bound(std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double>(std::min(seconds, 86400.0))));
}

// The proxy of the mail and chat connections: ALL_PROXY of the process's proxy table (the
// platform's settings), reached as a tunnel, with the hosts that NO_PROXY exempts. Never a proxy
// of the process environment: an empty `proxy` means a direct connection.
struct TunnelProxy {
  std::string proxy;
  std::string no_proxy;
};

inline TunnelProxy tunnel_proxy(const io::ProxyTable& table) {
  const auto first = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (auto value = table.get(name); value && !value->empty()) return *value;
    }
    return std::string();
  };
  return {first({"all_proxy", "ALL_PROXY"}), first({"no_proxy", "NO_PROXY"})};
}

// A text that goes into one protocol line: a line break in it would start a line of its own.
inline std::string one_line(std::string_view name, const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos) {
    throw base::value_error("The argument '{}' must not hold a line break.", name);
  }
  return text;
}

// A list of texts, each on one line; a single text, or a text of comma-separated parts, stands
// for the list of its parts. Absent or null gives an empty list.
inline std::vector<std::string> text_list(const StepCall& call, std::string_view name) {
  const base::Value& given = call.argument(name);
  std::vector<std::string> texts;
  const auto add_parts = [&](const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t comma = std::min(text.find(',', start), text.size());
      const std::string_view part = base::trim(std::string_view(text).substr(start, comma - start));
      if (!part.empty()) texts.push_back(one_line(name, std::string(part)));
      start = comma + 1;
    }
  };
  if (given.is_null()) return texts;
  if (given.is_text()) {
    add_parts(given.as_text());
  } else if (given.is_list()) {
    for (const base::Value& each : given.as_list()) {
      if (!each.is_text()) throw wrong_argument(name, "a list of texts", given);
      add_parts(each.as_text());
    }
  } else {
    throw wrong_argument(name, "a text or a list of texts", given);
  }
  return texts;
}

}  // namespace workflow::builtins
