#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/value.h"

// The service's template engine: the template language that playbook authors know, rendered
// against a map of values. A template reaches nothing but that map and what the host registers.
//
// Errors are base::Error with the kind names that authors know ("TemplateSyntaxError",
// "UndefinedError", "TypeError", ...). The payload holds "message" and "line", the template line
// where the error happened.
namespace jinja {

// What a call passes: positional values, then keyword values in the order written.
struct Args {
  base::List positional;
  std::vector<std::pair<std::string, base::Value>> keywords;

  // Null when not given.
  const base::Value* keyword(std::string_view name) const;
};

// A host function for templates: the global `picklist(...)`, say.
using Function = std::function<base::Value(const Args& args)>;
// A host filter: `value | name(args)`.
using Filter = std::function<base::Value(const base::Value& value, const Args& args)>;

struct Limits {
  // Nested macro calls and recursive loops.
  int max_call_depth = 100;
  // Nested brackets, operators and blocks in a template.
  int max_nesting = 100;
  std::int64_t max_range = 100'000;
  std::size_t max_output = 16 * 1024 * 1024;
  // Loop iterations of one rendering, all loops together.
  std::int64_t max_iterations = 10'000'000;
  // Bytes that one rendering may hold at once beyond what its thread held when it began: every
  // value, text and buffer that it makes, by whatever filter, test, method or operator, until it
  // frees them again.
  std::size_t max_memory = 256 * 1024 * 1024;
  // Compiled templates kept for reuse.
  std::size_t cache_size = 2'000;
};

struct RenderOptions {
  base::Deadline deadline;
};

class Template;
class TemplateCache;
struct Registry;

// Filters, tests, globals and limits, and a cache of compiled templates. Configure it first; from
// then on it renders from any number of threads.
class Environment {
 public:
  explicit Environment(Limits limits = {});
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // A name every template can read, unless the context has one of its own.
  void add_global(std::string name, base::Value value);
  void add_function(std::string name, Function function);
  // Also callable as a function of the same name, when `as_function` is set.
  void add_filter(std::string name, Filter filter, bool as_function = false);

  // Throws TemplateSyntaxError. Templates are cached by their source. A source without "{{",
  // "{%" or "{#" is not parsed: it renders as normalise_line_breaks gives it.
  std::shared_ptr<const Template> compile(std::string_view source) const;

  std::string render(const Template& compiled, const base::Map& context,
                     const RenderOptions& options = {}) const;
  // A source without "{{", "{%" or "{#" is never compiled: its output is the text itself, read as
  // normalise_line_breaks reads it.
  std::string render(std::string_view source, const base::Map& context,
                     const RenderOptions& options = {}) const;

  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<TemplateCache> cache_;
};

// Whether a text holds anything for the engine to do.
bool is_template(std::string_view source);

// A text as the engine reads every template, with markup or without: each "\r\n" and "\r" as
// "\n", and one final line break dropped. Null when that is the text as it stands, so that a
// caller may keep the text it holds.
std::optional<std::string> normalise_line_breaks(std::string_view source);

}  // namespace jinja
