#include "workflow/environment/picklist.h"

#include <string>

#include "base/error.h"
#include "base/text.h"
#include "workflow/errors/catalogue.h"

namespace workflow::environment {
namespace {

[[noreturn]] void not_found(std::string_view what, const std::string& name) {
  throw base::Error(
      "NotFound",
      base::Map{{"message", errors::fill(errors::qk_wf_15, {std::string(what), name})}});
}

}  // namespace

base::Value picklist(gantrel::RecordApi& api, const base::Value& list, const base::Value* item,
                     const base::Deadline& deadline) {
  const std::string name = list.text();
  const base::Value page =
      api.make_request("/api/3/picklists?name=" + base::percent_encode(name), "GET", {},
                       gantrel::Caller{.auth_info = {}, .deadline = deadline});
  const base::List& lists = page["hydra:member"].items();
  if (lists.empty()) not_found("Picklist", name);
  const base::Value& items = lists.front()["items"];
  if (item == nullptr || item->is_null()) return items.is_list() ? items : base::List{};
  const std::string wanted = item->text();
  for (const base::Value& entry : items.items()) {
    const base::Value& value = entry["itemValue"];
    if (value.is_text() && value.as_text() == wanted) return entry;
  }
  not_found("Item of picklist " + name, wanted);
}

}  // namespace workflow::environment
