#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/value.h"
#include "workflow/builtins/arguments.h"
#include "workflow/builtins/entries.h"
#include "workflow/errors/catalogue.h"

// Steps that reshape data: JSON by a mapping, XML into maps and lists.
namespace workflow::builtins {
namespace {

using base::List;
using base::Map;
using base::Value;

// --- map_json ---

// The value at a path of dot-separated keys; a whole number indexes a list, and "*" maps the rest
// of the path over each item of a list. Null where the path leads nowhere.
Value at_path(const Value& value, const std::vector<std::string>& keys, std::size_t next) {
  const base::DepthGuard depth;
  if (next == keys.size()) return value;
  const std::string& key = keys[next];
  if (value.is_map()) {
    const Value* found = value.as_map().find(key);
    return found ? at_path(*found, keys, next + 1) : Value();
  }
  if (!value.is_list()) return {};
  const List& items = value.as_list();
  if (key == "*") {
    List mapped;
    for (const Value& item : items) mapped.push_back(at_path(item, keys, next + 1));
    return mapped;
  }
  std::size_t index = 0;
  const auto [end, failure] = std::from_chars(key.data(), key.data() + key.size(), index);
  if (failure != std::errc() || end != key.data() + key.size() || index >= items.size()) return {};
  return at_path(items[index], keys, next + 1);
}

Value at_path(const Value& data, std::string_view path) {
  if (path.empty()) return data;
  return at_path(data, base::split(path, "."), 0);
}

// A template: each "{path}" replaced by the text form of the value there, "{{" and "}}" by braces.
std::string filled(const Value& data, std::string_view pattern) {
  std::string text;
  for (std::size_t at = 0; at < pattern.size();) {
    const char c = pattern[at];
    if ((c == '{' || c == '}') && at + 1 < pattern.size() && pattern[at + 1] == c) {
      text += c;
      at += 2;
    } else if (c == '{') {
      const std::size_t close = pattern.find('}', at);
      if (close == std::string_view::npos) {
        throw base::value_error("The mapping's template '{}' has a '{{' without its '}}'.",
                                pattern);
      }
      const Value found = at_path(data, pattern.substr(at + 1, close - at - 1));
      text += found.is_null() ? "" : found.text();
      at = close + 1;
    } else {
      text += c;
      ++at;
    }
  }
  return text;
}

// A text is a path, or a template when it holds a brace; a map or a list is mapped in turn;
// anything else stands for itself.
Value mapped(const Value& data, const Value& mapping) {
  const base::DepthGuard depth;
  if (mapping.is_text()) {
    const std::string& spec = mapping.as_text();
    if (spec.find_first_of("{}") != std::string::npos) return filled(data, spec);
    return at_path(data, spec).deep_copy();
  }
  if (mapping.is_map()) {
    Map shaped;
    for (const auto& [key, spec] : mapping.as_map()) shaped.set(key, mapped(data, spec));
    return shaped;
  }
  if (mapping.is_list()) {
    List shaped;
    for (const Value& spec : mapping.as_list()) shaped.push_back(mapped(data, spec));
    return shaped;
  }
  return mapping;
}

StepReturn map_json(StepCall& call) {
  Value data = call.required("data");
  if (data.is_text()) {
    const auto parsed = base::try_parse_json(data.as_text());
    if (!parsed) {
      throw base::Error("ValueError", Map{{"message", std::string(errors::qk_wf_16)}});
    }
    data = *parsed;
  }
  if (!data.is_map() && !data.is_list()) {
    throw base::Error("ValueError", Map{{"message", std::string(errors::qk_wf_16)}});
  }
  const Value& mapping = call.required("mapping");
  if (!mapping.is_map()) throw wrong_argument("mapping", "a map", mapping);
  // A list of records is reshaped record by record.
  if (data.is_list()) {
    List shaped;
    for (const Value& item : data.as_list()) shaped.push_back(mapped(item, mapping));
    return shaped;
  }
  return mapped(data, mapping);
}

// --- xml_to_dictionary ---

void add_child(Map& parent, const std::string& name, Value child) {
  Value* present = parent.find(name);
  if (present == nullptr) {
    parent.set(name, std::move(child));
  } else if (present->is_list()) {
    present->as_list().push_back(std::move(child));
  } else {
    *present = List{*present, std::move(child)};
  }
}

// An element without attributes or child elements is its text (null when empty); else a map of
// "@name" for each attribute, each child element by name (repeated ones as a list) and "#text".
Value element_value(const pugi::xml_node& element) {
  const base::DepthGuard depth;
  Map shaped;
  for (const pugi::xml_attribute& attribute : element.attributes()) {
    shaped.set(std::string("@") + attribute.name(), std::string(attribute.value()));
  }
  std::string text;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_element) {
      add_child(shaped, child.name(), element_value(child));
    } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  const std::string_view trimmed = base::trim(text);
  if (shaped.empty()) return trimmed.empty() ? Value() : Value(trimmed);
  if (!trimmed.empty()) shaped.set("#text", trimmed);
  return shaped;
}

StepReturn xml_to_dictionary(StepCall& call) {
  const std::string& xml = required_text(call, "xml");
  pugi::xml_document document;
  // Only the document itself is read: nothing that a DOCTYPE names is ever fetched, and a document
  // that declares one is refused, so that no entity of it goes unexpanded unnoticed.
  const unsigned options = pugi::parse_default | pugi::parse_doctype;
  const pugi::xml_parse_result parsed =
      document.load_buffer(xml.data(), xml.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    throw base::value_error("The argument 'xml' is no well-formed XML: {} at byte {}.",
                            parsed.description(), parsed.offset);
  }
  Map shaped;
  for (const pugi::xml_node& node : document.children()) {
    if (node.type() == pugi::node_doctype) {
      throw base::value_error("The argument 'xml' must not declare a DOCTYPE.");
    }
    if (node.type() == pugi::node_element) add_child(shaped, node.name(), element_value(node));
  }
  return shaped;
}

}  // namespace

void add_convert_steps(FunctionTable& table) {
  table.add(
      {.key = "map_json",
       .name = "map_json",
       .label = "Map JSON",
       .description =
           "Reshapes JSON data by a mapping of target keys to sources. A source text is a "
           "path of dot-separated keys into the data (\"alert.tags.0\", \"items.*.name\"), or, "
           "when it holds braces, a template that fills each \"{path}\" in; a map or a list "
           "is mapped in turn, and any other value stands for itself. A list of records is "
           "reshaped record by record.",
       .parameters = {{"data", std::nullopt, "A map, a list, or a JSON text of one."},
                      {"mapping", std::nullopt, "Target keys and their sources."}},
       .function = map_json});
  table.add(
      {.key = "xml_to_dictionary",
       .name = "xml_to_dictionary",
       .label = "XML to Dictionary",
       .description =
           "Gives an XML document as a map of its root element. An element with neither "
           "attributes nor child elements is its text; otherwise it is a map of \"@name\" for "
           "each attribute, its child elements by name, as a list where one repeats, and "
           "\"#text\" for its text.",
       .parameters = {{"xml", std::nullopt, "The XML document, a text."}},
       .function = xml_to_dictionary});
}

}  // namespace workflow::builtins
