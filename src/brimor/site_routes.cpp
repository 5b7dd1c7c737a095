#include "brimor/site_routes.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "base/error.h"
#include "base/text.h"

namespace brimor {
namespace {

namespace fs = std::filesystem;

constexpr auto kOpen = rest::Access::open;

// The prefixes of each API in their order of registration. The expressions, registered between
// dynamic-variable and manual-wf-input, offer no list.
constexpr std::array<std::string_view, 8> kWorkflowPrefixes = {"workflows",
                                                               "query",
                                                               "steps",
                                                               "scheduled",
                                                               "crontab-schedule",
                                                               "interval-schedule",
                                                               "dynamic-variable",
                                                               "manual-wf-input"};
constexpr std::array<std::string_view, 4> kRulePrefixes = {"rules", "sandrel", "channel",
                                                           "pending-notification"};

// Documentation files lie at most this many folders below DOCS_ROOT.
constexpr std::size_t kDocsDepth = 8;

constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/vnd.microsoft.icon"},
    {".pdf", "application/pdf"},
};

rest::Router::Handler redirect_to(std::string target, int status) {
  return [target = std::move(target), status](rest::Request&) {
    auto answer = rest::Response::empty(status);
    answer.headers.emplace_back("Location", target);
    return answer;
  };
}

rest::Router::Handler not_built(std::string message) {
  return [message = std::move(message)](rest::Request&) {
    return rest::Response::message(message, 501);
  };
}

std::string origin_of(const rest::Request& request) {
  const std::string_view proto = request.header("X-Forwarded-Proto").value_or("http");
  return fmt::format("{}://{}", proto == "https" ? "https" : "http",
                     request.header("Host").value_or("localhost"));
}

template <std::size_t N>
void add_root_view(rest::Router& router, const std::string& root,
                   const std::array<std::string_view, N>& prefixes) {
  router.get(root, [&router, root, &prefixes](rest::Request& request) {
    base::Map listed;
    for (const std::string_view prefix : prefixes) {
      const std::string list = fmt::format("{}{}/", root, prefix);
      if (router.answers("GET", list)) listed.set(prefix, origin_of(request) + list);
    }
    return rest::Response::json(listed);
  });
}

std::string_view content_type_of(const fs::path& file) {
  const std::string extension = base::to_lower(file.extension().string());
  for (const auto& [known, type] : kContentTypes) {
    if (extension == known) return type;
  }
  return "application/octet-stream";
}

// The file below `root` that the path below /wf/docs/ names, if it is a file inside `root`.
std::optional<fs::path> document_at(const fs::path& root, std::string_view path) {
  if (base::contains(path, std::string_view("\0", 1))) return std::nullopt;
  const fs::path relative = fs::path(path).lexically_normal();
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return std::nullopt;
  std::error_code error;
  const fs::path inside = fs::canonical(root, error);
  if (error) return std::nullopt;
  fs::path file = fs::canonical(inside / relative, error);
  if (error || !fs::is_regular_file(file, error)) return std::nullopt;
  const auto [stop, rest] = std::mismatch(inside.begin(), inside.end(), file.begin(), file.end());
  if (stop != inside.end()) return std::nullopt;
  return file;
}

rest::Response document(const fs::path& root, const rest::Request& request) {
  constexpr std::string_view kDocs = "/wf/docs/";
  const std::optional<fs::path> file =
      document_at(root, std::string_view(request.path).substr(kDocs.size()));
  if (!file) throw rest::HttpError(404, "Not found.");
  return {.content_type = std::string(content_type_of(*file)), .body = base::read_file(*file)};
}

}  // namespace

void add_site_routes(rest::Router& router) {
  router.add("", "/wf/favicon.ico", redirect_to("/static/favicon.ico", 301), kOpen);
  router.add("", "/wf/", redirect_to("/wf/api/", 302), kOpen);
  router.add("", "/wf/admin/",
             not_built("There is no administration site: the records are kept through /wf/api/ "
                       "and /rule/api/."));
  for (const char* page : {"/wf/api-auth/login/", "/wf/api-auth/logout/"}) {
    router.add("", page,
               not_built("There is nothing to sign in to: every request is signed on its own."),
               kOpen);
  }
}

void add_root_views(rest::Router& router) {
  add_root_view(router, "/wf/api/", kWorkflowPrefixes);
  add_root_view(router, "/rule/api/", kRulePrefixes);
}

void add_expression_routes(rest::Router& router) {
  for (const char* path : {"/wf/api/expressions/", "/wf/api/expressions/{pk}/"}) {
    router.add("", path, not_built("There is no expression builder in this service."));
  }
}

void add_documentation_routes(rest::Router& router, const base::Settings& settings) {
  if (!settings.debug) return;
  router.add("", "/wf/docs/", redirect_to("/wf/docs/index.html", 302), kOpen);
  std::string pattern = "/wf/docs";
  for (std::size_t depth = 1; depth <= kDocsDepth; ++depth) {
    pattern += fmt::format("/{{part{}}}", depth);
    router.get(
        pattern,
        [root = settings.docs_root](rest::Request& request) { return document(root, request); },
        kOpen);
  }
}

}  // namespace brimor
