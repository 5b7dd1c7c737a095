#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "io/http.h"
#include "io/http_server.h"

// The REST layer: routes, authentication, request parsing and the standard answers.
namespace rest {

// Who sent a request, as its signature proves.
struct Identity {
  // {"auth_method": "QK HMAC"}, with "user" when X-User was sent. Never holds a secret.
  base::Value auth_info;
  std::optional<std::string> user;        // X-User
  std::optional<std::string> user_email;  // X-User-Email
  // X-PB-Owners, when it is a JSON list of texts.
  std::vector<std::string> pb_owners;
  // X-Forwarded-For, else "Gantrel".
  std::string source;
};

struct Request {
  std::string method;
  // Percent-decoded, without the query.
  std::string path;
  // The target exactly as sent.
  std::string target;
  // In the order sent; decoded.
  std::vector<std::pair<std::string, std::string>> query;
  io::Headers headers;
  std::string body;
  // The {name} parts of the matched route.
  std::vector<std::pair<std::string, std::string>> route;
  // Set for every route that needs a signature.
  std::optional<Identity> identity;

  std::optional<std::string_view> query_value(std::string_view name) const;
  std::optional<std::string_view> route_value(std::string_view name) const;
  std::optional<std::string_view> header(std::string_view name) const;
  // The body as JSON; an empty body is null. Throws HttpError 400 saying what is wrong.
  base::Value json() const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  io::Headers headers;

  static Response json(const base::Value& value, int status = 200);
  static Response text(std::string text, int status = 200);
  static Response empty(int status = 204);
  // {"message": text}
  static Response message(std::string_view text, int status = 200);
};

// Ends a request with an answer of its own: {"message": text} under `status`, or `body` when set.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& text) : runtime_error(text), status_(status) {}
  // A literal text, which would otherwise convert to a Value as well.
  HttpError(int status, const char* text) : HttpError(status, std::string(text)) {}
  HttpError(int status, base::Value body)
      : runtime_error("HttpError"), status_(status), body_(std::move(body)) {}

  int status() const { return status_; }
  const std::optional<base::Value>& body() const { return body_; }

 private:
  int status_;
  std::optional<base::Value> body_;
};

// 405 for a method that the path does not take, naming the methods that it does ("GET, POST").
Response method_not_allowed(const Request& request, const std::string& allowed);

enum class Access : std::uint8_t { signed_only, open };

// Checks the signature of a request and says who sent it; empty when the request is refused.
using Authenticator = std::function<std::optional<Identity>(const Request&)>;
// Whether the head of a request (its body not yet read) may carry a signature that holds; false
// refuses the request before its body is read. Only the whole request can prove the signature.
using HeadAuthenticator = std::function<bool(const Request&)>;

// Maps method and path to a handler. Paths are patterns such as "/wf/api/workflows/{pk}/resume/";
// a part "{name}" matches one non-empty segment. Routes are tried in the order added; a path whose
// last segment is "name.json" is tried first as "name/", then as sent. HEAD is answered as GET,
// and the server leaves the body out. Filled at start, then only read.
class Router {
 public:
  using Handler = std::function<Response(Request&)>;

  explicit Router(Authenticator authenticator, HeadAuthenticator head_authenticator = {});

  void add(std::string method, std::string pattern, Handler handler,
           Access access = Access::signed_only);
  void get(std::string pattern, Handler handler, Access access = Access::signed_only);
  void post(std::string pattern, Handler handler, Access access = Access::signed_only);
  void put(std::string pattern, Handler handler, Access access = Access::signed_only);
  void patch(std::string pattern, Handler handler, Access access = Access::signed_only);
  void del(std::string pattern, Handler handler, Access access = Access::signed_only);
  // A permanent redirect, open to all.
  void redirect(std::string pattern, std::string target);

  // 404 for an unknown path, 405 for a known path with another method, 401 for a missing or bad
  // signature, 413 for a body over 64 MiB, 400 for a body that is no JSON, a query that is not
  // UTF-8 or a base::InvalidInput (with its text), 503 when a server of the service is down, 500
  // without detail for anything else. Never throws.
  io::HttpResponse handle(io::HttpRequest request) const;

  // What the server does with a request's body once its head is in: the refusals that the body
  // cannot change (404, 405, and 401 when the head carries no signature that may hold) are
  // answered without reading it, and a route open to all, which reads no body, gets none.
  io::HeadVerdict check_head(const io::HttpRequest& head) const;

  // Whether a route answers `method` at `path` (without a query), as handle() would find it.
  bool answers(std::string_view method, std::string_view path) const;

  // A route as it was added: its method ("" when it takes every method) and its pattern.
  struct Listed {
    std::string method;
    std::string pattern;
    Access access = Access::signed_only;
  };
  // Every route in the order added, for the documents and tests that hold the table to account.
  std::vector<Listed> routes() const;

 private:
  struct Route;
  // The route for the request's method and path, its {name} parts set in `request`; else the
  // refusal, 404 or 405.
  struct Found;
  Found find(Request& request) const;

  Authenticator authenticator_;
  HeadAuthenticator head_authenticator_;
  std::vector<std::shared_ptr<Route>> routes_;
};

}  // namespace rest
