#include "workflow/environment/jinja_guard.h"

#include <fmt/core.h>

#include "base/deadline.h"
#include "workflow/environment/ellipsis.h"
#include "workflow/errors/catalogue.h"

namespace workflow::environment {
namespace {

// Long templates, whole mail bodies among them, are quoted by their start.
constexpr std::size_t kQuotedTemplate = 500;

bool is_syntax_error(const base::Error& failure) {
  return failure.kind() == "TemplateSyntaxError" || failure.kind() == "TemplateAssertionError";
}

// The engine's message, the setting of the limit that it met, and where in the template it arose.
std::string what_and_where(const base::Error& failure) {
  std::string what = failure.message();
  if (failure.payload()["limit"] == base::Value("memory")) what += ", TEMPLATE_MEMORY_LIMIT";
  const base::Value& line = failure.payload()["line"];
  if (!line.is_integer()) return what;
  return fmt::format("{} (line {})", what, line.as_integer());
}

}  // namespace

base::Error jinja_error(std::string_view source, const base::Error& failure) {
  const std::string_view entry = is_syntax_error(failure) ? errors::qk_wf_6 : errors::qk_wf_8;
  base::Map payload{{"message", errors::fill(entry, {get_ellipsis(source, kQuotedTemplate),
                                                     what_and_where(failure)})}};
  const base::Value& line = failure.payload()["line"];
  if (!line.is_null()) payload.set("line", line);
  return {failure.kind(), std::move(payload)};
}

std::string jinja_exceptions_handler(const jinja::Environment& engine, std::string_view source,
                                     const base::Map& context,
                                     const jinja::RenderOptions& options) {
  try {
    return engine.render(*engine.compile(source), context, options);
  } catch (const base::SoftTimeLimitExceeded&) {
    throw;
  } catch (const base::Error& failure) {
    throw jinja_error(source, failure);
  }
}

}  // namespace workflow::environment
