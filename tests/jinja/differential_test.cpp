// Renders every case of tests/jinja/corpus with the engine and with python3-jinja2 and wants the
// same text, or an error of the same kind. A corpus file is a JSON map: "context", the values
// its cases render against, and "cases", each a template, or a map with "template" and optionally
// its own "context". A case that the engine knowingly answers differently says why in "limit" and
// what the engine gives in "engine" (the text, or "!" and the error kind); docs/templates.md lists
// these limits.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json.h"
#include "jinja/jinja.h"

namespace {

using base::List;
using base::Map;
using base::Value;

struct Case {
  std::string file;
  std::string source;
  Map context;
  std::string limit;
  std::string engine;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<Case> load_corpus() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(BRIMOR_JINJA_CORPUS)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::ranges::sort(files);
  std::vector<Case> cases;
  for (const auto& path : files) {
    const Value document = base::parse_json(read_file(path));
    const Map& shared = document.as_map()["context"].as_map();
    for (const Value& item : document.as_map()["cases"].as_list()) {
      Case one{.file = path.filename().string(), .context = shared};
      if (item.is_text()) {
        one.source = item.as_text();
      } else {
        const Map& entry = item.as_map();
        one.source = entry["template"].as_text();
        if (entry.contains("context")) one.context = entry["context"].as_map();
        if (entry.contains("limit")) {
          one.limit = entry["limit"].as_text();
          one.engine = entry["engine"].as_text();
        }
      }
      cases.push_back(std::move(one));
    }
  }
  return cases;
}

// Runs reference.py with `input` on its standard input; fails the test when it cannot run. The
// interpreter is Debian's, whose python3-jinja2 is the reference: another python3 on the path
// may bring another release of Jinja.
std::string run_reference(const std::string& arguments, const std::string& input) {
  const auto directory =
      std::filesystem::temp_directory_path() / ("jinja_reference_" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const auto in = directory / "in.json";
  const auto out = directory / "out.json";
  const auto err = directory / "err.txt";
  std::ofstream(in, std::ios::binary) << input;
  const std::string command = "/usr/bin/python3 " BRIMOR_JINJA_REFERENCE " " + arguments + " < " +
                              in.string() + " > " + out.string() + " 2> " + err.string();
  const int status = std::system(command.c_str());
  std::string output = read_file(out);
  const std::string errors = read_file(err);
  std::filesystem::remove_all(directory);
  if (status != 0) {
    throw std::runtime_error("Debian's python3 with python3-jinja2 is needed as the reference: " +
                             errors);
  }
  return output;
}

// What a case gave, as the corpus writes it: the text, or "!" and the error kind.
std::string answer(const Value& result) {
  const Map& map = result.as_map();
  if (map.contains("error")) return "!" + map["error"].as_text();
  return map["text"].as_text();
}

std::string engine_answer(const jinja::Environment& environment, const Case& one) {
  try {
    // A copy, since templates may change what they are given.
    const Map context = base::Value(one.context).deep_copy().as_map();
    return environment.render(one.source, context);
  } catch (const base::Error& failure) {
    return "!" + failure.kind();
  }
}

TEST(Differential, CorpusRendersAsTheReferenceDoes) {
  const std::vector<Case> cases = load_corpus();
  ASSERT_FALSE(cases.empty());
  List input;
  for (const Case& one : cases) {
    input.emplace_back(Map{{"template", one.source}, {"context", one.context}});
  }
  const Value reference = base::parse_json(run_reference("", base::to_json(input)));
  ASSERT_EQ(reference.as_list().size(), cases.size());

  const jinja::Environment environment;
  std::size_t matches = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& one = cases[i];
    const std::string theirs = answer(reference.as_list()[i]);
    const std::string ours = engine_answer(environment, one);
    const std::string where = one.file + ": " + one.source;
    if (one.limit.empty()) {
      EXPECT_EQ(ours, theirs) << where;
      matches += static_cast<std::size_t>(ours == theirs);
    } else {
      EXPECT_EQ(ours, one.engine) << where << "\na documented limit: " << one.limit;
      EXPECT_NE(ours, theirs) << where << "\nthe reference now agrees, so the limit is gone";
    }
  }
  std::printf("differential corpus: %zu cases, %zu rendered as the reference does\n", cases.size(),
              matches);
}

// Every filter, test and global of the default environment, and every statement, is in a case.
TEST(Differential, CorpusCoversTheWholeLanguage) {
  const std::vector<Case> cases = load_corpus();
  std::string all;
  for (const Case& one : cases) all += one.source + "\n";
  const Value names = base::parse_json(run_reference("--names", ""));

  const auto used = [&all](const std::string& pattern) {
    return std::regex_search(all, std::regex(pattern));
  };
  const auto quoted = [](const std::string& name) {
    return std::regex_replace(name, std::regex(R"([=!<>])"), "\\$&");
  };
  for (const Value& name : names.as_map()["filters"].as_list()) {
    EXPECT_TRUE(used(R"(\|\s*)" + name.as_text() + R"(\b)")) << "filter " << name.as_text();
  }
  for (const Value& name : names.as_map()["tests"].as_list()) {
    const std::string test = quoted(name.as_text());
    EXPECT_TRUE(used(R"(\bis\s+(not\s+)?)" + test + R"((\b|\s|\())") ||
                used(R"(['"])" + test + R"(['"])"))
        << "test " << name.as_text();
  }
  for (const Value& name : names.as_map()["globals"].as_list()) {
    EXPECT_TRUE(used(R"(\b)" + name.as_text() + R"(\()")) << "global " << name.as_text();
  }
  for (const char* statement :
       {"for",        "endfor",        "if",       "elif",     "else",    "endif",  "set",
        "endset",     "macro",         "endmacro", "call",     "endcall", "filter", "endfilter",
        "with",       "endwith",       "do",       "raw",      "endraw",  "block",  "endblock",
        "autoescape", "endautoescape", "break",    "continue", "include", "import", "from",
        "extends"}) {
    EXPECT_TRUE(used(R"(\{%-?\s*)" + std::string(statement) + R"(\b)")) << statement;
  }
  for (const char* control :
       {R"(\{\{-)", R"(-\}\})", R"(\{%-)", R"(-%\})", R"(\{#)", R"(\{%\+)", R"(\+%\})"}) {
    EXPECT_TRUE(used(control)) << control;
  }
}

}  // namespace
