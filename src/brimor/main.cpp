// brimor COMMAND [ARGUMENTS]: the one binary of the service.

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "base/error.h"
#include "brimor/commands.h"

namespace {

struct Command {
  const char* name;
  const char* help;
  // How many positional arguments it takes.
  std::size_t least;
  std::size_t most;
  int (*run)(const brimor::Arguments&);
};

constexpr Command kCommands[] = {
    {"migrate", "Create or update the schema and the broker's queues; safe to repeat", 0, 0,
     &brimor::migrate},
    {"web", "Serve the API at HTTP_LISTEN", 0, 0, &brimor::web},
    {"worker", "Execute tasks", 0, 0, &brimor::worker},
    {"beat", "Fire schedules and the maintenance jobs", 0, 0, &brimor::beat},
    {"runserver", "The development server: web on loopback, port 9191 unless told", 0, 1,
     &brimor::runserver},
    {"task", "Queue a task by its name: NAME [JSON]", 1, 2, &brimor::task},
    {"call", "Send one signed request and print the answer: METHOD PATH [JSON or @FILE]", 2, 3,
     &brimor::call},
};

constexpr std::size_t kMostArguments = 3;
static_assert(std::ranges::all_of(kCommands, [](const Command& command) {
  return command.least <= command.most && command.most <= kMostArguments;
}));

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Brimor, the playbook service");
  app.require_subcommand(1);
  // One option of a single text per position: an option of several values takes an argument in
  // brackets, such as a JSON list, for a list of its own and splits it at its commas.
  std::array<std::string, kMostArguments> given;
  brimor::Arguments arguments;
  const Command* chosen = nullptr;
  for (const Command& command : kCommands) {
    CLI::App* sub = app.add_subcommand(command.name, command.help);
    std::vector<CLI::Option*> options;
    for (std::size_t position = 0; position < command.most; ++position) {
      options.push_back(sub->add_option(fmt::format("argument{}", position + 1), given[position]));
      if (position < command.least) options.back()->required();
    }
    sub->callback([&, options, command = &command] {
      chosen = command;
      for (std::size_t position = 0; position < options.size() && options[position]->count() > 0;
           ++position) {
        arguments.push_back(given[position]);
      }
    });
  }
  CLI11_PARSE(app, argc, argv);
  try {
    return chosen->run(arguments);
  } catch (const base::Error& error) {
    fmt::print(stderr, "brimor {}: {}: {}\n", chosen->name, error.kind(), error.what());
  } catch (const std::exception& error) {
    fmt::print(stderr, "brimor {}: {}\n", chosen->name, error.what());
  }
  return 1;
}
