#include "workflow/reader/arguments.h"

#include "base/error.h"

namespace workflow::reader {
namespace {

// The map that the holder keeps under `key`, shared, or a new empty map when it keeps no map there.
base::Value map_entry(const base::Value& holder, std::string_view key) {
  const base::Value* found = holder.find(key);
  return found != nullptr && found->is_map() ? *found : base::Value(base::Map{});
}

}  // namespace

base::Value get_args(const base::Value& object) {
  if (!object.truthy() || !object.is_map()) return base::Map{};
  base::Value params = map_entry(object, "parameters");
  base::Value args = map_entry(object, "arguments");
  if (args.contains("arguments")) {
    const base::Value inner = map_entry(args, "arguments");
    if (!inner.as_map().empty()) args.as_map().update(inner.as_map());
    args.as_map().erase("arguments");
  }
  if (!args.as_map().empty()) params.as_map().update(args.as_map());
  return params;
}

base::Value collect_step_type_args(const base::Value& step_type) {
  if (!step_type.truthy()) return base::Map{};
  const base::DepthGuard depth;
  base::Value args = get_args(step_type);
  const base::Value* parent = step_type.find("parent");
  if (parent == nullptr) return args;
  base::Value inherited = collect_step_type_args(*parent);
  if (!args.as_map().empty()) inherited.as_map().update(args.as_map());
  return inherited;
}

std::string iri_to_id(std::string_view iri) {
  if (iri.empty()) throw base::value_error("An empty IRI names nothing.");
  // Only one trailing "/" is passed over.
  if (iri.ends_with('/')) iri.remove_suffix(1);
  const std::size_t slash = iri.rfind('/');
  return std::string(slash == std::string_view::npos ? iri : iri.substr(slash + 1));
}

}  // namespace workflow::reader
