#pragma once

#include <string_view>

#include "base/settings.h"
#include "base/value.h"

namespace workflow::environment {

// Refuses a template that holds one of the texts that BLOCK_IN_TEMPLATE forbids: throws
// base::Error("ValueError", {"message": QK-WF-45 naming the texts found and the template}).
// What is no text, and the empty text, passes. With `decode_string`, the template is first read
// as its escapes spell it and blanks, quote-plus-quote joins and empty quotes are taken out, so
// that a word cannot be hidden by splitting or escaping it; a malformed escape then throws
// UnicodeDecodeError.
void valid_jinja_content(const base::Settings& settings, const base::Value& string,
                         bool decode_string = false);
// The same for a text, without decoding.
void check_template(const base::Settings& settings, std::string_view string);

}  // namespace workflow::environment
