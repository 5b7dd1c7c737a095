#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "rest/router.h"

namespace rest::testing {

// An answer with its body read as JSON (null when empty).
struct Answer {
  int status = 0;
  base::Value json;
  io::Headers headers;

  std::optional<std::string_view> header(std::string_view name) const {
    return io::find_header(headers, name);
  }
  std::string message() const { return json["message"].is_text() ? json["message"].as_text() : ""; }
};

inline Answer read(const io::HttpResponse& response) {
  return {.status = response.status,
          .json = response.body.empty() ? base::Value() : base::parse_json(response.body),
          .headers = response.headers};
}

inline Answer call(const Router& router, std::string method, std::string target,
                   std::string body = {}, io::Headers headers = {}) {
  return read(router.handle({.method = std::move(method),
                             .target = std::move(target),
                             .headers = std::move(headers),
                             .body = std::move(body)}));
}

// Lets every request through as the service itself.
inline std::optional<Identity> anyone(const Request&) {
  return Identity{.auth_info = base::Map{{"auth_method", "QK HMAC"}}, .source = "Gantrel"};
}

}  // namespace rest::testing
