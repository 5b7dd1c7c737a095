// What holds for every entry of the step library at once: the names it takes, and the documents
// that describe it.
#include "workflow/builtins/library.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "workflow/models/constants.h"

namespace workflow::builtins {
namespace {

std::string read_document(const std::string& name) {
  std::ifstream in(std::string(BRIMOR_SOURCE_DIR) + "/docs/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The "## " sections of a document.
std::vector<std::string> sections(const std::string& text) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = text.find("\n## ", start + 1);
    if (next == std::string::npos) next = text.size();
    found.push_back(text.substr(start, next - start));
    start = next;
  }
  return found;
}

std::string quoted(const std::string& name) { return "`" + name + "`"; }

FunctionTable library() {
  FunctionTable table;
  add_library_steps(table);
  return table;
}

// The engine takes these arguments for itself and never hands them to a step function: a parameter
// of such a name could never be given.
TEST(Library, NoEntryTakesAnArgumentThatTheEngineKeeps) {
  const FunctionTable table = library();
  for (const StepFunctionInfo& entry : table.entries()) {
    for (const Parameter& parameter : entry.parameters) {
      EXPECT_FALSE(base::is_one_of(parameter.name, models::IGNORED_ARGS))
          << entry.key << " takes '" << parameter.name << "'";
    }
  }
}

// The documents of the steps follow the declared entries: each entry is described in a section that
// names each of its parameters, and each key that the step tables of docs/steps.md name is an
// entry.
TEST(Library, TheStepDocumentsDescribeEveryEntryAndNoOther) {
  std::vector<std::string> described;
  for (const char* document : {"steps.md", "flow-steps.md"}) {
    for (std::string& section : sections(read_document(document))) {
      described.push_back(std::move(section));
    }
  }
  ASSERT_GT(described.size(), 4U);
  const FunctionTable table = library();
  for (const StepFunctionInfo& entry : table.entries()) {
    const std::string* home = nullptr;
    for (const std::string& section : described) {
      if (base::contains(section, quoted(entry.key))) {
        home = &section;
        break;
      }
    }
    if (home == nullptr) {
      ADD_FAILURE() << entry.key << " is described nowhere";
      continue;
    }
    for (const Parameter& parameter : entry.parameters) {
      EXPECT_TRUE(base::contains(*home, quoted(parameter.name)))
          << entry.key << ": '" << parameter.name << "' is not described";
    }
  }

  // The first cell of each row of a table whose header begins "| key" with an "arguments" column.
  std::istringstream lines(read_document("steps.md"));
  bool step_table = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("|")) {
      step_table = false;
    } else if (line.starts_with("| key")) {
      step_table = base::contains(line, "arguments");
    } else if (step_table && line.starts_with("| `")) {
      const std::string key = line.substr(3, line.find('`', 3) - 3);
      EXPECT_NE(table.find(key), nullptr) << "docs/steps.md names " << key << ", which is no entry";
    }
  }
}

}  // namespace
}  // namespace workflow::builtins
