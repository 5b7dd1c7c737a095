#include <fmt/core.h>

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

int serve(base::Settings settings, const base::Endpoint& listen,
          const std::vector<std::string>& command_line) {
  block_stop_signals();
  refuse_unmigrated_database(settings);
  Process process(std::move(settings), Process::Role::api);
  workflow::apps::ready(process.services(), command_line);

  rest::Router router(rest::signature_authenticator(process.settings()));
  add_routes(router, process.services());
  io::HttpServer server(listen, kHandlerThreads, [&router](io::HttpRequest request) {
    return router.handle(std::move(request));
  });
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
