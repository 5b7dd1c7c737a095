#include <chrono>
#include <string>

#include <fmt/core.h>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/value.h"
#include "io/http_client.h"
#include "workflow/builtins/arguments.h"
#include "workflow/builtins/entries.h"
#include "workflow/models/secrets.h"
#include "workflow/services.h"

// Requests to any HTTP service that a playbook names.
namespace workflow::builtins {
namespace {

using base::Value;

constexpr std::string_view kMethods[] = {"GET",    "POST", "PUT",    "PATCH",
                                         "DELETE", "HEAD", "OPTIONS"};
constexpr std::size_t kQuotedBody = 300;
constexpr std::int64_t kDefaultTimeout = 60;

// A query or header value: a text as it is, anything else as JSON.
std::string plain_text(const Value& value) {
  return value.is_text() ? value.as_text() : base::to_json(value);
}

std::string checked_url(const StepCall& call) {
  const std::string& url = required_text(call, "url");
  const std::string lower = base::to_lower(url.substr(0, url.find(':')));
  if (url.find("://") == std::string::npos || (lower != "http" && lower != "https")) {
    throw base::value_error("The argument 'url' must be an http or https URL, not '{}'.",
                            base::first_code_points(models::masked_url(url), kQuotedBody));
  }
  return url;
}

std::string checked_method(const StepCall& call) {
  const std::string method = base::to_upper(optional_text(call, "method", "GET"));
  if (!base::is_one_of(method, kMethods)) {
    throw base::value_error(
        "The argument 'method' must be one of GET, POST, PUT, PATCH, DELETE, "
        "HEAD and OPTIONS, not '{}'.",
        method);
  }
  return method;
}

// The URL with the query parameters appended; a list repeats its key, and null leaves it out.
std::string with_query(std::string url, const base::Map& params) {
  std::string query;
  const auto append = [&](const std::string& key, const Value& value) {
    if (value.is_null()) return;
    query += query.empty() ? "" : "&";
    query += base::percent_encode(key) + "=" + base::percent_encode(plain_text(value));
  };
  for (const auto& [key, value] : params) {
    if (value.is_list()) {
      for (const Value& each : value.as_list()) append(key, each);
    } else {
      append(key, value);
    }
  }
  if (query.empty()) return url;
  const std::size_t fragment = url.find('#');
  if (fragment != std::string::npos) url.erase(fragment);
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

io::HttpRequest build_request(const StepCall& call) {
  io::HttpRequest request{.method = checked_method(call),
                          .target = with_query(checked_url(call), optional_map(call, "params"))};
  for (const auto& [name, value] : optional_map(call, "headers")) {
    request.headers.emplace_back(name, plain_text(value));
  }
  const Value& body = call.argument("body");
  if (body.is_text()) {
    request.body = body.as_text();
  } else if (!body.is_null()) {
    request.body = base::to_json(body);
    if (!io::find_header(request.headers, "Content-Type")) {
      request.headers.emplace_back("Content-Type", "application/json");
    }
  }
  return request;
}

base::Duration timeout_of(const StepCall& call) {
  const Value& given = call.argument("timeout");
  if (given.is_null()) return std::chrono::seconds(kDefaultTimeout);
  if (!given.is_number() || given.as_number() <= 0) {
    throw wrong_argument("timeout", "a positive number of seconds", given);
  }
  return std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double>(given.as_number()));
}

StepReturn api_call(StepCall& call) {
  const io::HttpRequest request = build_request(call);
  const io::HttpOptions options{
      .deadline = call.context.deadline,
      .timeout = timeout_of(call),
      .verify = call.argument("verify").is_null() || call.argument("verify").truthy(),
      .follow_redirects = true};
  io::HttpClient& http = call.context.services.http;
  const io::HttpResponse response =
      call.context.unlocked([&] { return http.send(request, options); });
  if (response.status >= 400) {
    throw base::Error(
        "HTTPError",
        fmt::format("{} {} answered {}: {}", request.method,
                    base::first_code_points(models::masked_url(request.target), kQuotedBody),
                    response.status,
                    base::to_valid_utf8(base::first_code_points(response.body, kQuotedBody))));
  }
  if (base::trim(response.body).empty()) return Value();
  if (auto decoded = base::try_parse_json(response.body)) return *decoded;
  return base::to_valid_utf8(response.body);
}

}  // namespace

void add_http_steps(FunctionTable& table) {
  table.add({.key = "api_call",
             .name = "api_call",
             .label = "Make API Call",
             .description = "Sends one HTTP or HTTPS request and gives the answer's body: its "
                            "decoded JSON, or else its text. An error status fails the step.",
             .parameters =
                 {
                     {"url", std::nullopt, "The http or https URL to call."},
                     {"method", Value("GET"), "GET, POST, PUT, PATCH, DELETE, HEAD or OPTIONS."},
                     {"params", Value(base::Map{}), "Query parameters to append to the URL."},
                     {"body", Value(), "A text to send as it is, or data to send as JSON."},
                     {"headers", Value(base::Map{}), "Request headers, by name."},
                     {"verify", Value(true), "Whether the server's certificate is checked."},
                     {"timeout", Value(kDefaultTimeout), "Seconds to wait for the answer."},
                 },
             .function = api_call});
}

}  // namespace workflow::builtins
