#include "workflow/environment/template_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace workflow::environment {
namespace {

using base::List;
using base::Map;
using base::Value;

// The message that valid_jinja_content() gives, or "" when it lets the template pass.
std::string refusal(const base::Settings& settings, const Value& text, bool decode = false) {
  try {
    valid_jinja_content(settings, text, decode);
  } catch (const base::Error& failure) {
    return failure.kind() + ": " + failure.message();
  }
  return "";
}

std::string qk_wf_45(const std::string& hits, const std::string& text) {
  return "ValueError: QK-WF-45: Substring(s) " + hits + " in the template '" + text +
         "' are not allowed. Rename the variables used in the template to exclude these "
         "substrings.";
}

TEST(TemplateCheck, PassesWhatIsNoTextWhateverTheSetting) {
  base::Settings settings;
  settings.block_in_template = {"5", "{", "None", "["};
  for (const Value& value :
       {Value(), Value(5), Value(""), Value(Map{{"a", "{"}}), Value(List{5})}) {
    EXPECT_EQ(refusal(settings, value, true), "") << value;
  }
}

TEST(TemplateCheck, RefusesTheBlockedTexts) {
  base::Settings settings;
  settings.block_in_template = {"__", "secret", "it's", "__", ""};
  const struct {
    std::string text;
    bool decode;
    std::string refusal;
  } cases[] = {
      {"{{ vars.x }}", false, ""},
      {"{{ vars.__class__ }}", false, qk_wf_45("['__', '__']", "{{ vars.__class__ }}")},
      {"{{ 'sec' + 'ret' }}", false, ""},
      {"{{ se cret }}", false, ""},
      {"{{ 'sec' + 'ret' }}", true, qk_wf_45("['secret']", "{{'secret'}}")},
      {"{{ 'sec' +\"ret\" }}", true, qk_wf_45("['secret']", "{{'secret\"}}")},
      {"{{ se cret }}", true, qk_wf_45("['secret']", "{{secret}}")},
      {"{{ sec''ret }}", true, qk_wf_45("['secret']", "{{secret}}")},
      {R"({{ \u0073ecret }})", false, ""},
      {R"({{ \u0073ecret }})", true, qk_wf_45("['secret']", "{{secret}}")},
      {R"({{ \x73ecret }})", true, qk_wf_45("['secret']", "{{secret}}")},
      {R"({{ \N{LATIN SMALL LETTER S}ecret }})", true, qk_wf_45("['secret']", "{{secret}}")},
      {R"({{ \163ecret }})", true, qk_wf_45("['secret']", "{{secret}}")},
      {"{{ 'ä' ~ secret }}", true, qk_wf_45("['secret']", "{{'ä'~secret}}")},
      {"it's", false, qk_wf_45("[\"it's\"]", "it's")},
      {R"({{ \q }})", true, ""},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(refusal(settings, each.text, each.decode), each.refusal) << each.text;
  }
}

TEST(TemplateCheck, AMalformedEscapeFailsTheDecoding) {
  base::Settings settings;
  settings.block_in_template = {"secret"};
  for (const char* text : {"secret\\", R"(\x7)", R"(\u12)", R"(\N{NO SUCH NAME})"}) {
    EXPECT_THAT(refusal(settings, text, true), ::testing::StartsWith("UnicodeDecodeError: "))
        << text;
  }
}

}  // namespace
}  // namespace workflow::environment
