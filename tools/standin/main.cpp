// brimor-standin: serves the record API stand-in until SIGINT or SIGTERM.
//
// It reads APPLIANCE_PUBLIC_KEY, APPLIANCE_PRIVATE_KEY and GANTREL_URL as the service does: from
// the file that BRIMOR_CONFIG names (else ./config.ini, if there is one), each overridden by its
// BRIMOR_<KEY> variable. It listens where GANTREL_URL points unless --host or --port say otherwise,
// and prints the URL it serves once it listens.
//
// With --tenant it also stands beside an installation of the service (--service, its address)
// whose runs may call on the tenants of other installations (--peer TENANT=URL, their stand-ins):
// then it reads every setting as the service does, for the broker, the queues and SECRET_KEY.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "base/error.h"
#include "base/settings.h"
#include "base/text.h"
#include "standin/standin.h"

namespace {

std::optional<std::string> variable(const std::string& key) {
  const char* value = std::getenv(("BRIMOR_" + key).c_str());  // NOLINT(concurrency-mt-unsafe)
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::map<std::string, std::string, std::less<>> config_file() {
  const auto named = variable("CONFIG");
  const std::filesystem::path path = named ? *named : "config.ini";
  if (!named && !std::filesystem::exists(path)) return {};
  return base::parse_ini(base::read_file(path));
}

std::string setting(const std::map<std::string, std::string, std::less<>>& file,
                    const std::string& key) {
  if (auto value = variable(key)) return *value;
  const auto found = file.find(key);
  return found == file.end() ? std::string() : found->second;
}

// The host and port of "http://host:port/...", where given.
base::Endpoint endpoint_of(std::string_view url) {
  base::Endpoint endpoint{.host = "127.0.0.1"};
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return endpoint;
  auto authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return endpoint;
  endpoint.host = std::string(authority.substr(0, colon));
  const auto port = std::stoi(std::string(authority.substr(colon + 1)));
  if (port < 0 || port > 65535) throw base::value_error("GANTREL_URL has no valid port: {}", url);
  endpoint.port = static_cast<std::uint16_t>(port);
  return endpoint;
}

int serve(const std::optional<std::string>& host, const std::optional<std::uint16_t>& port,
          const std::optional<standin::Instance>& instance) {
  const auto file = config_file();
  base::Settings settings;
  if (instance) settings = base::Settings::load();
  settings.appliance_public_key = setting(file, "APPLIANCE_PUBLIC_KEY");
  settings.appliance_private_key = setting(file, "APPLIANCE_PRIVATE_KEY");
  if (settings.appliance_public_key.empty() || settings.appliance_private_key.empty()) {
    fmt::print(stderr,
               "brimor-standin: APPLIANCE_PUBLIC_KEY and APPLIANCE_PRIVATE_KEY are needed\n");
    return 2;
  }
  auto listen = endpoint_of(setting(file, "GANTREL_URL"));
  if (host) listen.host = *host;
  if (port) listen.port = *port;

  // Blocked before any thread starts, so that every thread leaves them to sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  standin::Standin standin(settings, listen);
  if (instance) standin.join(*instance);
  fmt::print("brimor-standin listening on http://{}:{}\n", listen.host, standin.port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("A stand-in for the platform's record API, for tests and demos");
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  app.add_option("--host", host, "Address to listen on (default: GANTREL_URL's host)");
  app.add_option("--port", port, "Port to listen on; 0 takes a free one (default: GANTREL_URL's)");
  std::optional<std::string> tenant;
  std::string service = "http://127.0.0.1:9191";
  std::vector<std::string> peers;
  app.add_option("--tenant", tenant, "The tenant of the installation that this stand-in joins");
  app.add_option("--service", service, "The address of that installation's service");
  app.add_option("--peer", peers, "TENANT=URL: the stand-in of another installation");
  CLI11_PARSE(app, argc, argv);
  try {
    std::optional<standin::Instance> instance;
    if (tenant) {
      instance = standin::Instance{.tenant = *tenant, .service_url = service, .peers = {}};
      for (const std::string& peer : peers) {
        const auto equals = peer.find('=');
        if (equals == std::string::npos) {
          throw base::value_error("--peer {} is no TENANT=URL", peer);
        }
        instance->peers.emplace(peer.substr(0, equals), peer.substr(equals + 1));
      }
    }
    return serve(host, port, instance);
  } catch (const base::Error& error) {
    fmt::print(stderr, "brimor-standin: {}: {}\n", error.kind(), error.what());
  } catch (const std::exception& error) {
    fmt::print(stderr, "brimor-standin: {}\n", error.what());
  }
  return 1;
}
