#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workflow/builtins/step_function.h"
#include "workflow/eval/function_map.h"
#include "workflow/views/plain_views.h"

namespace workflow::views {
namespace {

using base::Value;
using builtins::StepFunctionInfo;

// Entries that the list leaves out; they are described only one by one.
constexpr std::string_view kIgnored[] = {"approval", "connector"};

std::string expand_tabs(std::string_view line) {
  std::string out;
  for (const char c : line) {
    if (c == '\t') {
      out.append(8 - (out.size() % 8), ' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool blank(std::string_view line) {
  return std::ranges::all_of(line,
                             [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string clean_description(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(
        expand_tabs(text.substr(start, end == std::string_view::npos ? end : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const std::size_t first = lines.front().find_first_not_of(" \t\r\f\v");
  lines.front().erase(0, first == std::string::npos ? lines.front().size() : first);
  std::size_t indent = std::string::npos;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (blank(lines[i])) continue;
    indent = std::min(indent, lines[i].find_first_not_of(' '));
  }
  if (indent != std::string::npos) {
    for (std::size_t i = 1; i < lines.size(); ++i)
      lines[i].erase(0, std::min(indent, lines[i].size()));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::size_t skip = 0;
  while (skip < lines.size() && lines[skip].empty()) ++skip;
  std::string out;
  for (std::size_t i = skip; i < lines.size(); ++i) {
    if (i > skip) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

namespace {

std::string display_name(std::string_view label) {
  std::string out(label);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// Where the detail of a step function is read: the same for the list and the detail, whichever
// form of their paths (closing slash, format suffix, query) the request took.
constexpr std::string_view kDetailPath = "/wf/workflow/functions/";

// Null for a function without a label.
Value describe(const StepFunctionInfo& info, std::string_view key) {
  if (!info.label) return Value();
  base::List parameters;
  for (const builtins::Parameter& each : info.parameters) {
    if (each.name != "args" && each.name != "kwargs") parameters.emplace_back(each.name);
  }
  Value doc;
  if (!info.description.empty()) doc = clean_description(info.description);
  return base::Map{{"@id", std::string(kDetailPath) + std::string(key)},
                   {"doc", std::move(doc)},
                   {"parameters", std::move(parameters)},
                   {"display_name", display_name(*info.label)},
                   {"name", info.name}};
}

}  // namespace

rest::Response function_list_view(const Services& /*services*/, rest::Request& /*request*/) {
  std::vector<std::pair<std::string, Value>> listed;
  for (const StepFunctionInfo& info : eval::function_map().entries()) {
    if (std::ranges::find(kIgnored, info.key) != std::end(kIgnored)) continue;
    Value entry = describe(info, info.key);
    if (!entry.is_null()) listed.emplace_back(info.key, std::move(entry));
  }
  std::ranges::stable_sort(listed, [](const auto& a, const auto& b) {
    return a.second["display_name"].as_text() < b.second["display_name"].as_text();
  });
  base::Map answer;
  for (auto& [key, entry] : listed) answer.set(key, std::move(entry));
  return rest::Response::json(answer);
}

rest::Response function_detail_view(const Services& /*services*/, rest::Request& request) {
  const std::string name(request.route_value("func_name").value_or(""));
  const StepFunctionInfo* info = eval::function_map().find(name);
  if (info == nullptr)
    return rest::Response::json(base::Map{{"error", "No such function: " + name}});
  return rest::Response::json(describe(*info, name));
}

}  // namespace workflow::views
