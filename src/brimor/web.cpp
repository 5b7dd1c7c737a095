#include <algorithm>
#include <cstddef>

#include <fmt/core.h>
#include <sys/resource.h>

#include "base/text.h"
#include "brimor/commands.h"
#include "brimor/process.h"
#include "brimor/urls.h"
#include "io/http_server.h"
#include "rest/authentication.h"
#include "workflow/apps/apps.h"

namespace brimor {
namespace {

// Requests that may wait on the database or the record API at the same time.
constexpr int kHandlerThreads = 32;
// Descriptors kept beside the connections: the servers of the service, log and run files, the
// sockets of the record API and the thread pools.
constexpr std::size_t kSpareDescriptors = 256;

// The connections that the process may hold: HTTP_MAX_CONNECTIONS, within the descriptors that it
// may open once its limit is raised as far as the system lets it.
std::size_t connection_limit(const base::Settings& settings) {
  const auto wanted = static_cast<std::size_t>(settings.http_max_connections);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto room = static_cast<std::size_t>(limit.rlim_cur > 2 * kSpareDescriptors
                                                 ? limit.rlim_cur - kSpareDescriptors
                                                 : limit.rlim_cur / 2);
  if (wanted <= room) return wanted;
  fmt::print(stderr,
             "brimor: HTTP_MAX_CONNECTIONS is {}, but the process may open {} descriptors; "
             "serving at most {} connections\n",
             wanted, limit.rlim_cur, room);
  return std::max<std::size_t>(room, 1);
}

int serve(base::Settings settings, const base::Endpoint& listen,
          const std::vector<std::string>& command_line) {
  block_stop_signals();
  refuse_unmigrated_database(settings);
  Process process(std::move(settings), Process::Role::api);
  workflow::apps::ready(process.services(), command_line);

  const base::Settings& own = process.settings();
  rest::Router router(rest::signature_authenticator(own), rest::signature_head_authenticator(own));
  add_routes(router, process.services());
  io::HttpServer server(
      listen, kHandlerThreads,
      [&router](io::HttpRequest request) { return router.handle(std::move(request)); },
      {.max_connections = connection_limit(own),
       .head_timeout = own.http_head_timeout,
       .idle_timeout = own.http_idle_timeout,
       .check_head = [&router](const io::HttpRequest& head) { return router.check_head(head); }});
  fmt::print(stderr, "brimor: serving on http://{}:{}/\n", listen.host, server.port());

  wait_for_stop_signal();
  fmt::print(stderr, "brimor: stopping; answering the requests in hand\n");
  return 0;
}

}  // namespace

int web(const Arguments& /*arguments*/) {
  base::Settings settings = base::Settings::load();
  const base::Endpoint listen = settings.http_listen;
  return serve(std::move(settings), listen, {"brimor", "web"});
}

int runserver(const Arguments& arguments) {
  const std::string port = arguments.empty() ? "9191" : arguments[0];
  const auto number = base::Value(port).to_integer();
  if (!number || *number < 0 || *number > 65535) {
    throw base::value_error("the port must be a number from 0 to 65535, not {}", port);
  }
  return serve(base::Settings::load(),
               {.host = "127.0.0.1", .port = static_cast<std::uint16_t>(*number)},
               {"brimor", "runserver", port});
}

}  // namespace brimor
