#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/settings.h"
#include "base/text.h"
#include "brimor/process.h"
#include "brimor/urls.h"
#include "rest/router.h"

// docs/openapi.json against the URL table: every route that `web` answers is documented with its
// methods, and the document names no route that `web` does not answer. A new route needs its path
// item (or its method in one) there, with "security": [] when it is open to all.
namespace brimor {
namespace {

using base::Value;

constexpr const char* kMethods[] = {"get", "put", "post", "delete", "patch"};

// The method and pattern of one route, the method in capitals ("" for every method).
using Key = std::pair<std::string, std::string>;

std::string with_suffix(const std::string& pattern) {
  // A record's own path ends in its id, which then carries the suffix.
  if (pattern.ends_with("{pk}/")) return pattern.substr(0, pattern.size() - 1);
  return pattern.substr(0, pattern.size() - 1) + ".json";
}

std::vector<std::string> placeholders(const std::string& pattern) {
  std::vector<std::string> names;
  for (const std::string& part : base::split(pattern, "/")) {
    if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
      names.push_back(part.substr(1, part.size() - 2));
    }
  }
  return names;
}

class OpenApi : public ::testing::Test {
 protected:
  OpenApi() {
    add_routes(router_, process_.services());
    for (const rest::Router::Listed& route : router_.routes()) {
      table_.emplace(route.method, route.pattern);
      if (route.access == rest::Access::open) open_.insert(route.pattern);
    }
    for (const auto& [pattern, item] : document_["paths"].entries()) {
      std::vector<std::string> patterns = {pattern};
      if (item["x-json-suffix"] == Value(true)) patterns.push_back(with_suffix(pattern));
      for (const char* method : kMethods) {
        const Value* operation = item.find(method);
        if (operation == nullptr) continue;
        for (const std::string& each : patterns) {
          documented_.emplace(base::to_upper(method), each);
          operations_.emplace_back(each, operation);
        }
      }
    }
  }

  static base::Settings settings() {
    // Addresses at which nothing listens: the table is only built, never asked.
    const std::map<std::string, std::string> servers = {
        {"DATABASE_URL", "postgresql://127.0.0.1:9/none"},
        {"BROKER_URL", "amqp://none:none@127.0.0.1:9/none"},
        {"CACHE_URL", "redis://127.0.0.1:9/0"},
        {"GANTREL_URL", "http://127.0.0.1:9"},
        {"APPLIANCE_PUBLIC_KEY", "public"},
        {"APPLIANCE_PRIVATE_KEY", "private"},
        {"SECRET_KEY", "secret"},
    };
    base::Settings settings =
        base::Settings::parse(base::read_file(BRIMOR_SOURCE_DIR "/config.ini"),
                              [&](const std::string& key) -> std::optional<std::string> {
                                const auto found = servers.find(key);
                                if (found == servers.end()) return std::nullopt;
                                return found->second;
                              });
    // The documentation routes are in the table only with DEBUG.
    settings.debug = true;
    return settings;
  }

  bool documents_path(const std::string& pattern) const {
    for (const auto& [method, each] : documented_) {
      if (each == pattern) return true;
    }
    return false;
  }

  Process process_{settings()};
  rest::Router router_{[](const rest::Request&) { return std::nullopt; }};
  Value document_ = base::parse_json(base::read_file(BRIMOR_SOURCE_DIR "/docs/openapi.json"));
  std::set<Key> table_;
  std::set<std::string> open_;
  std::set<Key> documented_;
  std::vector<std::pair<std::string, const Value*>> operations_;
};

TEST_F(OpenApi, DocumentsEveryRouteOfTheTableAndNoOther) {
  ASSERT_FALSE(table_.empty());
  for (const auto& [method, pattern] : table_) {
    // A route for every method (a redirect, a refusal) is documented by some method of its path.
    if (method.empty()) {
      EXPECT_TRUE(documents_path(pattern)) << "undocumented: " << pattern;
    } else {
      EXPECT_TRUE(documented_.contains({method, pattern}))
          << "undocumented: " << method << " " << pattern;
    }
  }
  for (const auto& [method, pattern] : documented_) {
    EXPECT_TRUE(table_.contains({method, pattern}) || table_.contains({"", pattern}))
        << "documented, but not in the table: " << method << " " << pattern;
  }
}

TEST_F(OpenApi, OperationsNameTheirPathPartsAndTheOpenOnesNeedNoSignature) {
  for (const auto& [pattern, operation] : operations_) {
    std::vector<std::string> named;
    const Value& parameters = (*operation)["parameters"];
    for (const Value& parameter : parameters.is_list() ? parameters.as_list() : base::List{}) {
      const Value& resolved = parameter.contains("$ref")
                                  ? document_["components"]["parameters"]
                                             [base::split(parameter["$ref"].as_text(), "/").back()]
                                  : parameter;
      if (resolved["in"] == Value("path")) named.push_back(resolved["name"].as_text());
    }
    EXPECT_THAT(named, ::testing::UnorderedElementsAreArray(placeholders(pattern))) << pattern;
    const Value* security = operation->find("security");
    const bool open = security != nullptr && security->is_list() && security->as_list().empty();
    EXPECT_EQ(open, open_.contains(pattern))
        << pattern
        << (open ? ": documented as open, but signed" : ": open, but documented as signed");
  }
}

// Every "$ref" names an entry of the document's components, which a reader can follow.
void collect_references(const Value& value, std::vector<std::string>& references) {
  if (value.is_list()) {
    for (const Value& item : value.as_list()) collect_references(item, references);
  } else if (value.is_map()) {
    for (const auto& [key, item] : value.as_map()) {
      if (key == "$ref" && item.is_text()) references.push_back(item.as_text());
      collect_references(item, references);
    }
  }
}

TEST_F(OpenApi, EveryReferenceLeadsToAComponent) {
  EXPECT_TRUE(document_["openapi"].as_text().starts_with("3.0.")) << document_["openapi"];
  std::vector<std::string> references;
  collect_references(document_, references);
  ASSERT_FALSE(references.empty());
  for (const std::string& reference : references) {
    const std::vector<std::string> parts = base::split(reference, "/");
    ASSERT_EQ(parts.size(), 4U) << reference;
    EXPECT_EQ(parts[0], "#") << reference;
    EXPECT_TRUE(document_[parts[1]][parts[2]].contains(parts[3])) << reference;
  }
}

}  // namespace
}  // namespace brimor
