#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "base/value.h"

namespace base {

// A failure of the work itself: bad input, a refused call, a broken template. Its kind name, text
// and payload all reach stored results. Code that tolerates failures catches this and nothing
// wider, so that Unavailable passes through it.
class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& text);
  // An error meant for the playbook's author. The payload's "message" is what the run shows.
  Error(std::string kind, Map payload);

  const std::string& kind() const { return kind_; }
  // A map, or null for an error that has only a text.
  const Value& payload() const { return payload_; }
  // The payload's "message" when there is a payload, else the text.
  std::string message() const;
  // Kind('text'), or Kind({'message': ...}).
  std::string repr() const;

 private:
  std::string kind_;
  Value payload_;
};

template <class... Args>
Error type_error(fmt::format_string<Args...> text, Args&&... args) {
  return {"TypeError", fmt::format(text, std::forward<Args>(args)...)};
}

template <class... Args>
Error value_error(fmt::format_string<Args...> text, Args&&... args) {
  return {"ValueError", fmt::format(text, std::forward<Args>(args)...)};
}

// A mistake in what a caller gave: a malformed window, a query that names no field, an id that
// is none. A request that meets one is answered 400 with its text; everywhere else it is an Error
// like any other, with the same kind name.
class InvalidInput : public Error {
 public:
  using Error::Error;
};

template <class... Args>
InvalidInput invalid_type(fmt::format_string<Args...> text, Args&&... args) {
  return {"TypeError", fmt::format(text, std::forward<Args>(args)...)};
}

template <class... Args>
InvalidInput invalid_value(fmt::format_string<Args...> text, Args&&... args) {
  return {"ValueError", fmt::format(text, std::forward<Args>(args)...)};
}

// One of the service's own servers (PostgreSQL, RabbitMQ, Redis) cannot be reached. Nothing is
// wrong with the work: a task comes again, and a request is answered 503.
class Unavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace base
