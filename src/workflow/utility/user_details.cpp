#include "workflow/utility/user_details.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "rules_engine/models/models.h"

namespace workflow::utility {
namespace {

// A part of a person's name: empty when missing or null.
std::string name_part(const base::Value& metadata, std::string_view key) {
  const base::Value& part = metadata[key];
  return part.is_null() ? std::string() : part.text();
}

base::Value display_name(io::Connection& db, std::string_view iri) {
  const auto slash = iri.rfind('/');
  const std::string uuid(slash == std::string_view::npos ? iri : iri.substr(slash + 1));
  if (base::contains(iri, "people")) {
    const std::optional<rules_engine::models::Actor> person =
        rules_engine::models::find_actor(db, uuid);
    if (!person) return {};
    return name_part(person->metadata, "firstname") + " " + name_part(person->metadata, "lastname");
  }
  if (base::contains(iri, "actor")) {
    const std::optional<rules_engine::models::Actor> actor =
        rules_engine::models::find_actor(db, uuid);
    return actor ? actor->metadata["name"] : base::Value();
  }
  if (base::contains(iri, "teams")) {
    const std::optional<rules_engine::models::Team> team =
        rules_engine::models::find_team(db, uuid);
    return team ? team->metadata["name"] : base::Value();
  }
  return {};
}

}  // namespace

base::Map get_user_details_from_iri_or_uuid(io::Connection& db, const base::Value& iris) {
  base::Map names;
  for (const base::Value& iri : iris.items()) {
    if (!iri.is_text()) {
      throw base::type_error("An owner's IRI must be a text, not {}.", iri.type_name());
    }
    if (names.contains(iri.as_text())) continue;
    names.set(iri.as_text(), display_name(db, iri.as_text()));
  }
  return names;
}

}  // namespace workflow::utility
