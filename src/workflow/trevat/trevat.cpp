#include "workflow/trevat/trevat.h"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace workflow::trevat {
namespace {

using base::Value;

struct Column {
  std::string_view name;
  // Over the alias "{t}".
  std::string_view sql;
  Kind kind;
};

// A run's own columns, as a run and as the parent of a run.
constexpr std::array kRunColumns = {
    Column{"id", "{t}.id", Kind::integer},
    Column{"name", "{t}.name", Kind::text},
    Column{"template_iri", "{t}.template_iri", Kind::text},
    Column{"status", "{t}.status", Kind::text},
    // Never with the caller's identity.
    Column{"env", "({t}.env::jsonb - 'auth_info')", Kind::json},
    Column{"args", "{t}.args::jsonb", Kind::json},
    Column{"result", "{t}.result::jsonb", Kind::json},
    Column{"task_id", "{t}.task_id", Kind::text},
    Column{"priority", "{t}.priority", Kind::integer},
    Column{"debug", "{t}.debug", Kind::boolean},
    Column{"tags", "{t}.tags", Kind::text},
    Column{"owners", "{t}.owners", Kind::texts},
    Column{"records", "{t}.records", Kind::texts},
    Column{"user", "{t}.\"user\"", Kind::text},
    Column{"peer_details", "{t}.peer_details::jsonb", Kind::json},
    Column{"parent_wf_id", "{t}.parent_wf_id", Kind::integer},
    Column{"parent_id", "{t}.parent_id", Kind::integer},
    Column{"metadata_id", "{t}.metadata_id", Kind::integer},
    Column{"created", "{t}.created", Kind::time},
    Column{"modified", "{t}.modified", Kind::time},
};

constexpr std::array kStepColumns = {
    Column{"id", "{t}.id", Kind::integer},
    Column{"name", "{t}.name", Kind::text},
    Column{"func", "{t}.func", Kind::text},
    Column{"status", "{t}.status", Kind::text},
    Column{"result", "{t}.result::jsonb", Kind::json},
    Column{"template_iri", "{t}.template_iri", Kind::text},
    Column{"workflow_id", "{t}.workflow_id", Kind::integer},
    Column{"created", "{t}.created", Kind::time},
    Column{"modified", "{t}.modified", Kind::time},
};

constexpr std::array kMetadataColumns = {
    Column{"id", "{t}.id", Kind::integer},
    Column{"template_iri", "{t}.template_iri", Kind::text},
    Column{"wf_modified", "{t}.wf_modified", Kind::time},
    Column{"metadata", "{t}.metadata::jsonb", Kind::json},
};

struct Relation {
  std::string_view name;
  std::string_view table;
  // The run's column that holds the related record's id.
  std::string_view key;
  std::span<const Column> columns;
};

const std::array kRelations = {
    Relation{"parent_wf", "workflow_workflow", "w.parent_wf_id", kRunColumns},
    Relation{"parent", "workflow_step", "w.parent_id", kStepColumns},
    Relation{"metadata", "workflow_wfmetadata", "w.metadata_id", kMetadataColumns},
};

[[noreturn]] void unknown(const std::string& path) {
  throw base::invalid_value("Unknown field '{}'.", path);
}

const Column* column_of(std::span<const Column> columns, std::string_view name) {
  for (const Column& each : columns) {
    if (each.name == name) return &each;
  }
  return nullptr;
}

std::string over(std::string_view sql, std::string_view alias) {
  return base::replace_all(std::string(sql), "{t}", std::string(alias));
}

bool truthy(const Value& value) {
  if (value.is_null()) return false;
  if (value.is_bool()) return value.as_bool();
  if (value.is_integer()) return value.as_integer() != 0;
  if (value.is_number()) return value.as_number() != 0;
  if (value.is_text()) return !value.as_text().empty();
  if (value.is_list()) return !value.as_list().empty();
  if (value.is_map()) return !value.as_map().empty();
  return true;
}

const Value& member(const Value& item, std::string_view key) {
  static const Value kNull;
  return item.is_map() ? item[key] : kNull;
}

// "and" or "or", or empty for anything else.
std::optional<std::string> logic_of(const Value& logic) {
  if (!logic.is_text()) return std::nullopt;
  std::string lowered = base::to_lower(logic.as_text());
  if (lowered == "and" || lowered == "or") return lowered;
  return std::nullopt;
}

std::string join(const std::vector<std::string>& conditions, const Value& logic) {
  const std::optional<std::string> joined = logic_of(logic);
  if (!joined) {
    throw base::invalid_value("The logic {} is neither \"and\" nor \"or\".", base::to_json(logic));
  }
  if (conditions.size() == 1) return conditions.front();
  std::string out = "(" + conditions.front();
  for (std::size_t i = 1; i < conditions.size(); ++i) {
    out += (*joined == "and" ? " AND " : " OR ") + conditions[i];
  }
  return out + ")";
}

// A value bound as the field's kind.
std::string bound(const Field& field, const Value& value, io::Statement& values) {
  switch (field.kind) {
    case Kind::json: return values.bind(io::Param::json(value)) + "::jsonb";
    case Kind::texts: {
      std::vector<io::Param> texts;
      for (const Value& each : value.is_list() ? value.as_list() : base::List{value}) {
        if (!each.is_text())
          throw base::invalid_type("Only texts can be compared with a list of texts.");
        texts.emplace_back(each.as_text());
      }
      return values.bind(texts) + "::text[]";
    }
    case Kind::integer:
      if (value.is_integer()) return values.bind(value.as_integer()) + "::bigint";
      if (value.is_text()) return values.bind(value.as_text()) + "::bigint";
      throw base::invalid_type("The value {} is no whole number.", base::to_json(value));
    case Kind::boolean:
      if (value.is_bool()) return values.bind(value.as_bool()) + "::boolean";
      throw base::invalid_type("The value {} is no boolean.", base::to_json(value));
    case Kind::time:
      if (value.is_text()) return values.bind(value.as_text()) + "::timestamptz";
      throw base::invalid_type("The value {} is no time.", base::to_json(value));
    case Kind::text:
      if (value.is_text()) return values.bind(value.as_text());
      if (value.is_list() || value.is_map()) {
        throw base::invalid_type("The value {} is no text.", base::to_json(value));
      }
      return values.bind(base::to_json(value));
  }
  return {};
}

// The pattern of a text that LIKE matches literally.
std::string literal_pattern(const std::string& text) {
  std::string out = "%";
  for (const char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "%";
}

std::string contains(const Field& field, const Value& value, bool ignore_case,
                     io::Statement& values) {
  switch (field.kind) {
    case Kind::text: {
      if (!value.is_text()) throw base::invalid_type("Only a text can be contained in a text.");
      return fmt::format("({} {} {} ESCAPE '\\')", field.sql, ignore_case ? "ILIKE" : "LIKE",
                         values.bind(literal_pattern(value.as_text())));
    }
    case Kind::json: return fmt::format("({} @> {})", field.sql, bound(field, value, values));
    case Kind::texts:
      if (ignore_case) {
        return fmt::format(
            "((SELECT coalesce(array_agg(lower(e)), '{{}}') FROM unnest({}) AS e) @>"
            " (SELECT coalesce(array_agg(lower(e)), '{{}}') FROM unnest({}) AS e))",
            field.sql, bound(field, value, values));
      }
      return fmt::format("({} @> {})", field.sql, bound(field, value, values));
    default: throw base::invalid_type("This field cannot contain anything.");
  }
}

std::string equals(const Field& field, const Value& value, io::Statement& values) {
  if (value.is_null()) return fmt::format("({} IS NULL)", field.sql);
  return fmt::format("({} = {})", field.sql, bound(field, value, values));
}

std::optional<std::string> leaf_condition(const Value& item, io::Statement& values) {
  const Value& op = member(item, "operator");
  if (!op.is_text()) return std::nullopt;
  const std::string& name = op.as_text();
  static constexpr std::array kComparisons = {std::pair{"lt", "<"}, std::pair{"gt", ">"},
                                              std::pair{"lte", "<="}, std::pair{"gte", ">="}};
  const auto* comparison =
      std::ranges::find_if(kComparisons, [&](const auto& each) { return name == each.first; });
  const bool known = name == "ncontains" || name == "neq" || name == "contains" || name == "eq" ||
                     comparison != kComparisons.end();
  if (!known) return std::nullopt;
  const Value& path = member(item, "field");
  if (!path.is_text()) throw base::invalid_value("A filter with an operator needs a field.");
  const Field field = resolve(path.as_text(), values);
  const Value& value = member(item, "value");
  const bool array = member(item, "type") == Value("array");
  if (name == "ncontains") {
    return "NOT coalesce(" + contains(field, value, false, values) + ", false)";
  }
  if (name == "neq") {
    if (value.is_null()) return fmt::format("({} IS NOT NULL)", field.sql);
    return fmt::format("({} IS DISTINCT FROM {})", field.sql, bound(field, value, values));
  }
  if (name == "contains") return contains(field, value, array, values);
  if (name == "eq") return equals(field, value, values);
  if (array) throw base::invalid_value("The operator '{}' does not compare lists.", name);
  if (field.kind == Kind::json || field.kind == Kind::texts || field.kind == Kind::boolean) {
    throw base::invalid_type("The field '{}' cannot be ordered.", path.as_text());
  }
  return fmt::format("({} {} {})", field.sql, comparison->second, bound(field, value, values));
}

bool is_group(const Value& item) { return truthy(member(item, "filters")); }

// The conditions that the group gives its parent: one combined condition, or (for a group that
// has no condition of its own and no logic) its groups' conditions as they are.
std::vector<std::string> group_conditions(const Value& filters, const Value& logic, int depth,
                                          io::Statement& values) {
  if (depth > kMaxDepth) throw base::invalid_value("Filter groups nest deeper than {}.", kMaxDepth);
  if (!filters.is_list()) throw base::invalid_type("The filters must be a list of filter items.");
  std::vector<std::string> all;
  bool own = false;
  for (const Value& item : filters.as_list()) {
    if (!item.is_map()) throw base::invalid_type("A filter item must be an object.");
    if (is_group(item)) {
      for (std::string& each :
           group_conditions(item["filters"], item["logic"], depth + 1, values)) {
        all.push_back(std::move(each));
      }
    } else if (std::optional<std::string> condition = leaf_condition(item, values)) {
      all.push_back(std::move(*condition));
      own = true;
    }
  }
  if (all.empty()) return {};
  if (!own && (all.size() == 1 || !logic_of(logic))) return all;
  return {join(all, logic)};
}

}  // namespace

Field resolve(const std::string& path, io::Statement& values) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = path.find("__", start);
    parts.push_back(path.substr(start, at == std::string::npos ? at : at - start));
    if (at == std::string::npos) break;
    start = at + 2;
  }
  std::size_t next = 1;
  Field field;
  // The caller's identity is kept out of reach under every name.
  std::string_view last_column = parts[0];
  if (const Column* column = column_of(kRunColumns, parts[0])) {
    field = {over(column->sql, "w"), column->kind};
  } else {
    const auto* relation = std::ranges::find_if(
        kRelations, [&](const Relation& each) { return each.name == parts[0]; });
    if (relation == kRelations.end()) unknown(path);
    if (parts.size() == 1) {
      field = {std::string(relation->key), Kind::integer};
    } else {
      const Column* column = column_of(relation->columns, parts[1]);
      if (column == nullptr) unknown(path);
      field = {fmt::format("(SELECT {} FROM {} AS r WHERE r.id = {})", over(column->sql, "r"),
                           relation->table, relation->key),
               column->kind};
      next = 2;
      last_column = parts[1];
    }
  }
  if (next == parts.size()) return field;
  if (last_column == "env" && parts[next] == "auth_info") unknown(path);
  if (field.kind != Kind::json) unknown(path);
  std::vector<io::Param> keys;
  for (std::size_t i = next; i < parts.size(); ++i) {
    if (parts[i].empty()) unknown(path);
    keys.emplace_back(parts[i]);
  }
  return {fmt::format("({} #> {}::text[])", field.sql, values.bind(keys)), Kind::json};
}

std::string query_filters(const Value& filters, const Value& logic, io::Statement& values) {
  const std::vector<std::string> conditions = group_conditions(filters, logic, 0, values);
  if (conditions.empty()) throw base::invalid_value("The filters give nothing to filter by.");
  if (conditions.size() == 1) return conditions.front();
  return join(conditions, logic);
}

std::optional<Count> query_aggregates(const Value& query, io::Statement& values) {
  const Value* aggregates = query.is_map() ? query.find("aggregates") : nullptr;
  if (aggregates == nullptr) return std::nullopt;
  if (!aggregates->is_list()) throw base::invalid_type("The aggregates must be a list.");
  std::optional<Count> count;
  for (const Value& entry : aggregates->as_list()) {
    if (!entry.is_map()) throw base::invalid_type("An aggregate must be an object.");
    if (entry["operator"] != Value("count")) continue;
    if (count) throw base::invalid_value("Only one field can be counted.");
    const Value& path = entry["field"];
    if (!path.is_text()) throw base::invalid_value("A count needs a field.");
    count = Count{.field = path.as_text(), .group = resolve(path.as_text(), values)};
  }
  return count;
}

std::optional<std::string> query_sort(const Value& query, const std::optional<Count>& count,
                                      io::Statement& values) {
  const Value* sort = query.is_map() ? query.find("sort") : nullptr;
  if (sort == nullptr) return std::nullopt;
  if (!sort->is_list()) throw base::invalid_type("The sort must be a list.");
  std::optional<std::string> order;
  for (const Value& entry : sort->as_list()) {
    if (!entry.is_map() || !entry["direction"].is_text()) {
      throw base::invalid_type("A sort entry needs a direction.");
    }
    const std::string direction = base::to_lower(entry["direction"].as_text());
    if (direction != "asc" && direction != "desc") continue;
    const Value& path = entry["field"];
    if (!path.is_text()) throw base::invalid_value("A sort entry needs a field.");
    std::string sql;
    if (count) {
      if (path.as_text() == "total") {
        sql = "total";
      } else if (path.as_text() == count->field) {
        sql = "value";
      } else {
        throw base::invalid_value("Counted rows cannot be ordered by '{}'.", path.as_text());
      }
    } else {
      sql = resolve(path.as_text(), values).sql;
    }
    order = sql + (direction == "asc" ? " ASC" : " DESC");
  }
  return order;
}

}  // namespace workflow::trevat
