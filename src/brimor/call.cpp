#include <cstdio>

#include <fmt/core.h>

#include "base/json.h"
#include "base/settings.h"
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

}  // namespace

int call(const Arguments& arguments) {
  const base::Settings settings = base::Settings::load();
  const std::string& method = arguments.at(0);
  const std::string& path = arguments.at(1);
  if (!path.starts_with('/')) throw base::value_error("the path must begin with /, not {}", path);

  io::HttpRequest request{.method = method,
                          .target = fmt::format("http://{}:{}{}", settings.http_listen.host,
                                                settings.http_listen.port, path)};
  if (arguments.size() > 2) {
    request.body = body_of(arguments[2]);
    request.headers.emplace_back("Content-Type", "application/json");
  }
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
