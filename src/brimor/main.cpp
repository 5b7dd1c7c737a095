// brimor COMMAND [ARGUMENTS]: the one binary of the service.

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <fmt/format.h>

#include "base/error.h"
#include "brimor/commands.h"

namespace {

constexpr std::size_t kMostArguments = 3;

struct Command {
  const char* name;
  const char* help;
  // The names of its positional arguments, in order; the first `least` are required.
  std::array<const char*, kMostArguments> positions;
  std::size_t least;
  std::size_t most;
  int (*run)(const brimor::Arguments&, const brimor::CallOptions&);
  // Whether it takes -H NAME:VALUE, repeated.
  bool takes_headers = false;
};

// A command that takes no options of a call.
template <int (*run)(const brimor::Arguments&)>
int without_options(const brimor::Arguments& given, const brimor::CallOptions& /*options*/) {
  return run(given);
}

constexpr Command kCommands[] = {
    {"migrate",
     "Create or update the schema and the broker's queues; safe to repeat",
     {},
     0,
     0,
     without_options<brimor::migrate>},
    {"web", "Serve the API at HTTP_LISTEN", {}, 0, 0, without_options<brimor::web>},
    {"worker", "Execute tasks", {}, 0, 0, without_options<brimor::worker>},
    {"beat", "Fire schedules and the maintenance jobs", {}, 0, 0, without_options<brimor::beat>},
    {"runserver",
     "The development server: web on loopback, port 9191 unless told",
     {"PORT"},
     0,
     1,
     without_options<brimor::runserver>},
    {"task",
     "Queue a task by its name: NAME [JSON], JSON a list or a map of its arguments",
     {"NAME", "JSON"},
     1,
     2,
     without_options<brimor::task>},
    {"call",
     "Send one signed request and print the answer: METHOD PATH [JSON or @FILE]",
     {"METHOD", "PATH", "BODY"},
     2,
     3,
     brimor::call,
     true},
};

static_assert(std::ranges::all_of(kCommands, [](const Command& command) {
  return command.least <= command.most && command.most <= kMostArguments;
}));

std::string command_names() {
  std::vector<std::string_view> names;
  for (const Command& command : kCommands) names.emplace_back(command.name);
  return fmt::format("{}", fmt::join(names, ", "));
}

// CLI11 answers an unknown or a missing command with "A subcommand is required", which names
// neither; this says which word it took for a command and lists the commands.
bool names_a_command(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "brimor: name a command: {}\nRun with --help for more information.\n",
               command_names());
    return false;
  }
  const std::string_view first = argv[1];
  if (first.starts_with('-')) return true;
  if (std::ranges::any_of(kCommands,
                          [&](const Command& command) { return first == command.name; })) {
    return true;
  }
  fmt::print(stderr,
             "brimor: there is no command {}; the commands are: {}\nRun with --help for more "
             "information.\n",
             first, command_names());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!names_a_command(argc, argv)) return 2;
  CLI::App app("Brimor, the playbook service");
  app.require_subcommand(1);
  app.set_version_flag("--version", "brimor " BRIMOR_VERSION);
  // One option of a single text per position: an option of several values takes an argument in
  // brackets, such as a JSON list, for a list of its own and splits it at its commas.
  std::array<std::string, kMostArguments> given;
  brimor::Arguments arguments;
  brimor::CallOptions options;
  const Command* chosen = nullptr;
  for (const Command& command : kCommands) {
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    std::vector<CLI::Option*> positions;
    for (std::size_t position = 0; position < command.most; ++position) {
      positions.push_back(sub->add_option(command.positions.at(position), given.at(position)));
      if (position < command.least) positions.back()->required();
    }
    if (command.takes_headers) {
      sub->add_option("-H,--header", options.headers,
                      "A header to send, NAME: VALUE; X-User, X-User-Email and X-PB-Owners are "
                      "signed with the rest")
          ->allow_extra_args(false);
    }
    sub->callback([&, positions, command = &command] {
      chosen = command;
      for (std::size_t position = 0;
           position < positions.size() && positions[position]->count() > 0; ++position) {
        arguments.push_back(given.at(position));
      }
    });
  }
  CLI11_PARSE(app, argc, argv);
  try {
    return chosen->run(arguments, options);
  } catch (const base::Error& error) {
    fmt::print(stderr, "brimor {}: {}: {}\n", chosen->name, error.kind(), error.what());
  } catch (const std::exception& error) {
    fmt::print(stderr, "brimor {}: {}\n", chosen->name, error.what());
  }
  return 1;
}
