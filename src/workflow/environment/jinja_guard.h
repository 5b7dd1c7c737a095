#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/value.h"
#include "jinja/jinja.h"

namespace workflow::environment {

// Renders `source` against `context`, the way every template of a run is rendered. A template
// that does not compile throws base::Error with {"message": QK-WF-6, "line"}; one that fails
// while it renders throws the engine's kind with {"message": QK-WF-8, "line"}. Both messages
// quote the template (shortened) and the engine's message with its line. The time limit and a
// lost server pass unchanged.
std::string jinja_exceptions_handler(const jinja::Environment& engine, std::string_view source,
                                     const base::Map& context,
                                     const jinja::RenderOptions& options = {});

// The same translation for an error that the engine raised for `source`.
base::Error jinja_error(std::string_view source, const base::Error& failure);

}  // namespace workflow::environment
