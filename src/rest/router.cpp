#include "rest/router.h"

#include <algorithm>
#include <exception>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "io/postgres.h"

namespace rest {

namespace {

constexpr base::Logger kLog("rest.router");
constexpr std::size_t kMaxBody = std::size_t{64} << 20;

std::string_view path_part(std::string_view target) { return target.substr(0, target.find('?')); }

// Decodes a query key or value as a form does: "+" is a blank.
std::string decode_query_part(std::string_view part) {
  return base::percent_decode(base::replace_all(part, "+", " "));
}

// Lenient: raw braces, quotes and blanks are taken as they come, and a "%" without two hex digits
// stays itself.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> query;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  for (const auto& pair : base::split(target.substr(mark + 1), "&")) {
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    if (equals == std::string::npos) {
      query.emplace_back(decode_query_part(pair), "");
    } else {
      query.emplace_back(decode_query_part(std::string_view(pair).substr(0, equals)),
                         decode_query_part(std::string_view(pair).substr(equals + 1)));
    }
  }
  return query;
}

// Each segment is decoded by itself, so that "%2F" cannot make two segments of one.
std::vector<std::string> decoded_segments(std::string_view path) {
  auto segments = base::split(path, "/");
  for (auto& segment : segments) segment = base::percent_decode(segment);
  return segments;
}

// The segments of "/a/b.json" as "/a/b/" reads them: a format suffix stands in place of the
// closing slash. Empty when the last segment carries no suffix.
std::optional<std::vector<std::string>> without_format_suffix(std::vector<std::string> segments) {
  constexpr std::string_view kSuffix = ".json";
  if (segments.empty()) return std::nullopt;
  std::string& last = segments.back();
  if (!last.ends_with(kSuffix) || last.size() == kSuffix.size()) return std::nullopt;
  last.resize(last.size() - kSuffix.size());
  segments.emplace_back();
  return segments;
}

bool is_placeholder(std::string_view part) {
  return part.size() > 2 && part.front() == '{' && part.back() == '}';
}

io::HttpResponse to_http(Response response) {
  io::HttpResponse http{.status = response.status, .body = std::move(response.body)};
  if (!response.content_type.empty())
    http.headers.emplace_back("Content-Type", response.content_type);
  for (auto& header : response.headers) http.headers.push_back(std::move(header));
  return http;
}

Response answer_of(const HttpError& error) {
  if (error.body()) return Response::json(*error.body(), error.status());
  return Response::message(error.what(), error.status());
}

// 400 for a query whose decoded names or values are not UTF-8, which no handler, filter or
// database statement could take as text; 404 for such a path part, which names no record.
std::optional<Response> invalid_text_part(const Request& request) {
  for (const auto& part : request.route) {
    if (!base::is_utf8(part.second)) return Response::message("Not found.", 404);
  }
  for (const auto& [name, value] : request.query) {
    if (!base::is_utf8(name)) {
      return Response::message(fmt::format("The name of the query parameter '{}' is not UTF-8.",
                                           base::to_valid_utf8(name)),
                               400);
    }
    if (!base::is_utf8(value)) {
      return Response::message(fmt::format("The query parameter '{}' is not UTF-8.", name), 400);
    }
  }
  return std::nullopt;
}

Response unsigned_refusal() {
  auto refusal = Response::message("Authentication credentials are missing or wrong.", 401);
  refusal.headers.emplace_back("WWW-Authenticate", "QK-HMAC");
  return refusal;
}

// A route of `route_method` takes requests of `method`; one without a method takes all, and a GET
// route takes HEAD.
bool takes(std::string_view route_method, std::string_view method) {
  return route_method.empty() || route_method == method ||
         (method == "HEAD" && route_method == "GET");
}

}  // namespace

struct Router::Route {
  // Empty for a route that takes every method.
  std::string method;
  std::vector<std::string> parts;
  Handler handler;
  Access access = Access::signed_only;

  // The {name} parts, when `segments` fit the pattern.
  std::optional<std::vector<std::pair<std::string, std::string>>> match(
      const std::vector<std::string>& segments) const {
    if (segments.size() != parts.size()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> captured;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (is_placeholder(parts[i])) {
        if (segments[i].empty()) return std::nullopt;
        captured.emplace_back(parts[i].substr(1, parts[i].size() - 2), segments[i]);
      } else if (parts[i] != segments[i]) {
        return std::nullopt;
      }
    }
    return captured;
  }

  // Authenticates, then hands the request to the handler and turns what it throws into answers.
  Response call(Request& request, const Authenticator& authenticator) const {
    if (request.body.size() > kMaxBody) {
      return Response::message("The body is larger than 64 MiB.", 413);
    }
    try {
      if (access == Access::signed_only) {
        request.identity = authenticator ? authenticator(request) : std::nullopt;
        if (!request.identity) return unsigned_refusal();
      }
      if (const auto refusal = invalid_text_part(request)) return *refusal;
      return handler(request);
    } catch (const HttpError& error) {
      return answer_of(error);
    } catch (const base::InvalidInput& error) {
      kLog.info("{} {}: refused: {}", request.method, request.path, error.message());
      return Response::message(base::to_valid_utf8(error.message()), 400);
    } catch (const base::Unavailable& error) {
      kLog.error("{} {}: {}", request.method, request.path, error.what());
      return Response::message("A server of the service is unavailable; try again later.", 503);
    } catch (const io::SqlError& error) {
      kLog.error("{} {}: {}: {}", request.method, request.path, error.kind(), error.what());
      if (error.is_statement_timeout()) {
        return Response::message(
            "The database took longer than the service allows a request; narrow the request or try "
            "again later.",
            503);
      }
    } catch (const base::Error& error) {
      kLog.error("{} {}: {}: {}", request.method, request.path, error.kind(), error.what());
    } catch (const std::exception& error) {
      kLog.error("{} {}: {}", request.method, request.path, error.what());
    }
    return Response::message("Internal server error.", 500);
  }
};

std::optional<std::string_view> Request::query_value(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::route_value(std::string_view name) const {
  for (const auto& [key, value] : route) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  return io::find_header(headers, name);
}

base::Value Request::json() const {
  if (base::trim(body).empty()) return {};
  if (!base::is_utf8(body)) throw HttpError(400, "JSON parse error: the body is not UTF-8.");
  try {
    return base::parse_json(body);
  } catch (const base::Error& error) {
    if (error.kind() == "RecursionError") {
      throw HttpError(400, fmt::format("JSON parse error: the body nests deeper than {} levels.",
                                       base::kMaxDepth));
    }
    throw HttpError(400, fmt::format("JSON parse error: {}", error.message()));
  }
}

Response Response::json(const base::Value& value, int status) {
  return {.status = status, .body = base::to_json(value)};
}

Response Response::text(std::string text, int status) {
  return {.status = status, .content_type = "text/plain; charset=utf-8", .body = std::move(text)};
}

Response Response::empty(int status) { return {.status = status, .content_type = {}}; }

Response Response::message(std::string_view text, int status) {
  return json(base::Map{{"message", text}}, status);
}

Response method_not_allowed(const Request& request, const std::string& allowed) {
  auto refusal = Response::message(
      fmt::format("Method \"{}\" not allowed.", base::to_valid_utf8(request.method)), 405);
  refusal.headers.emplace_back("Allow", allowed);
  return refusal;
}

struct Router::Found {
  const Route* route = nullptr;
  // When no route was found.
  Response refusal;
};

Router::Router(Authenticator authenticator, HeadAuthenticator head_authenticator)
    : authenticator_(std::move(authenticator)),
      head_authenticator_(std::move(head_authenticator)) {}

// NOLINTNEXTLINE(performance-unnecessary-value-param): taken as get() and post() take theirs.
void Router::add(std::string method, std::string pattern, Handler handler, Access access) {
  routes_.push_back(std::make_shared<Route>(Route{.method = std::move(method),
                                                  .parts = base::split(pattern, "/"),
                                                  .handler = std::move(handler),
                                                  .access = access}));
}

void Router::get(std::string pattern, Handler handler, Access access) {
  add("GET", std::move(pattern), std::move(handler), access);
}

void Router::post(std::string pattern, Handler handler, Access access) {
  add("POST", std::move(pattern), std::move(handler), access);
}

void Router::put(std::string pattern, Handler handler, Access access) {
  add("PUT", std::move(pattern), std::move(handler), access);
}

void Router::patch(std::string pattern, Handler handler, Access access) {
  add("PATCH", std::move(pattern), std::move(handler), access);
}

void Router::del(std::string pattern, Handler handler, Access access) {
  add("DELETE", std::move(pattern), std::move(handler), access);
}

void Router::redirect(std::string pattern, std::string target) {
  add(
      "", std::move(pattern),
      [target = std::move(target)](Request&) {
        auto response = Response::empty(301);
        response.headers.emplace_back("Location", target);
        return response;
      },
      Access::open);
}

bool Router::answers(std::string_view method, std::string_view path) const {
  const auto segments = decoded_segments(path);
  return std::ranges::any_of(routes_, [&](const auto& route) {
    return takes(route->method, method) && route->match(segments);
  });
}

std::vector<Router::Listed> Router::routes() const {
  std::vector<Listed> listed;
  listed.reserve(routes_.size());
  for (const auto& route : routes_) {
    listed.push_back({.method = route->method,
                      .pattern = base::join(route->parts, "/"),
                      .access = route->access});
  }
  return listed;
}

Router::Found Router::find(Request& request) const {
  const auto segments = decoded_segments(path_part(request.target));
  std::vector<std::string> allowed;
  const auto route_for = [&](const std::vector<std::string>& tried) -> const Route* {
    for (const auto& route : routes_) {
      auto captured = route->match(tried);
      if (!captured) continue;
      if (!takes(route->method, request.method)) {
        if (!base::is_one_of(route->method, allowed)) allowed.push_back(route->method);
        continue;
      }
      request.route = std::move(*captured);
      return route.get();
    }
    return nullptr;
  };
  // The suffix is read first, so that a route whose last part is a name ("functions/{name}")
  // answers "name.json" as it answers "name/"; a file such as "openapi.json", which no route
  // takes without its suffix, is then found as named.
  const Route* found = nullptr;
  if (const auto plain = without_format_suffix(segments)) found = route_for(*plain);
  if (!found) found = route_for(segments);
  if (found) return {.route = found};
  if (allowed.empty()) return {.refusal = Response::message("Not found.", 404)};
  return {.refusal = method_not_allowed(request, base::join(allowed, ", "))};
}

io::HttpResponse Router::handle(io::HttpRequest http) const {
  try {
    Request request{.method = std::move(http.method),
                    .path = base::percent_decode(path_part(http.target)),
                    .target = std::move(http.target),
                    .headers = std::move(http.headers),
                    .body = std::move(http.body)};
    request.query = parse_query(request.target);
    Found found = find(request);
    if (found.route) return to_http(found.route->call(request, authenticator_));
    return to_http(std::move(found.refusal));
  } catch (const std::exception& error) {
    kLog.error("Could not answer a request: {}", error.what());
  } catch (...) {
    kLog.error("Could not answer a request");
  }
  return {.status = 500,
          .headers = {{"Content-Type", "application/json"}},
          .body = R"({"message":"Internal server error."})"};
}

io::HeadVerdict Router::check_head(const io::HttpRequest& head) const {
  Request request{.method = head.method,
                  .path = base::percent_decode(path_part(head.target)),
                  .target = head.target,
                  .headers = head.headers};
  Found found = find(request);
  if (!found.route) return {.refusal = to_http(std::move(found.refusal))};
  if (found.route->access == Access::open) return {.wants_body = false};
  if (head_authenticator_ && !head_authenticator_(request)) {
    return {.refusal = to_http(unsigned_refusal())};
  }
  return {};
}

}  // namespace rest
