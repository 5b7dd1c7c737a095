#include <algorithm>
#include <cstdio>
#include <string_view>

#include <fmt/core.h>

#include "base/json.h"
#include "base/settings.h"
#include "base/text.h"
#include "brimor/commands.h"
#include "gantrel/signing.h"
#include "io/http_client.h"

namespace brimor {
namespace {

// The body as given: JSON text, or @FILE for a file's content. It must be JSON either way.
std::string body_of(const std::string& given) {
  std::string body = given.starts_with('@') ? base::read_file(given.substr(1)) : given;
  base::parse_json(body);
  return body;
}

bool is_token(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

// GET, whether it was typed get or Get: the service's routes know their methods in capitals.
std::string method_of(const std::string& given) {
  if (!is_token(given)) {
    throw base::value_error("the method must be a word such as GET or POST, not {}",
                            base::Value(given).repr());
  }
  return base::to_upper(given);
}

// "NAME: VALUE", the value without its surrounding blanks.
std::pair<std::string, std::string> header_of(const std::string& given) {
  const auto colon = given.find(':');
  const std::string name(colon == std::string::npos ? given : given.substr(0, colon));
  const std::string value(colon == std::string::npos ? "" : base::trim(given.substr(colon + 1)));
  if (colon == std::string::npos || !is_token(name) ||
      value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw base::value_error("a header must be NAME: VALUE on one line, not {}",
                            base::Value(given).repr());
  }
  return {name, value};
}

}  // namespace

int call(const Arguments& arguments, const CallOptions& options) {
  const base::Settings settings = base::Settings::load();
  const std::string method = method_of(arguments.at(0));
  const std::string& path = arguments.at(1);
  if (!path.starts_with('/')) throw base::value_error("the path must begin with /, not {}", path);

  io::HttpRequest request{.method = method,
                          .target = fmt::format("http://{}:{}{}", settings.http_listen.host,
                                                settings.http_listen.port, path)};
  for (const std::string& given : options.headers) request.headers.push_back(header_of(given));
  if (arguments.size() > 2) {
    request.body = body_of(arguments[2]);
    if (!io::find_header(request.headers, "Content-Type")) {
      request.headers.emplace_back("Content-Type", "application/json");
    }
  }
  // The identity headers given above are part of what the signature covers.
  gantrel::sign(request, base::Value(), gantrel::Keys::of(settings));

  io::ProxyTable no_proxies;
  io::HttpClient client(no_proxies);
  const io::HttpResponse response = client.send(request);
  fmt::print(stderr, "HTTP {}\n", response.status);
  const auto parsed = base::try_parse_json(response.body);
  fmt::print("{}\n", parsed ? base::to_json(*parsed, {.spaced = true}) : response.body);
  return response.status < 400 ? 0 : 1;
}

}  // namespace brimor
