#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "gantrel/record_api.h"
#include "io/http_client.h"
#include "workflow/apps/apps.h"
#include "workflow/errors/catalogue.h"

namespace workflow::apps {
namespace {

constexpr base::Logger kLog("workflow.apps");

// The record's "proxies", "noProxy" and "OTHER" in the order that decides: NO_PROXY first, then
// the other variables, then the proxies themselves, which so win over both. A field of the wrong
// kind throws TypeError, and what was set before it stays set.
void apply(io::ProxyTable& table, const base::Map& record) {
  static const base::Value kNoEntries = base::Map{};
  static const base::Value kNoItems = base::List{};
  auto field = [&](std::string_view key, const base::Value& absent) -> const base::Value& {
    const base::Value* value = record.find(key);
    return value ? *value : absent;
  };

  const base::Map& proxies = field("proxies", kNoEntries).as_map();
  std::vector<std::pair<std::string, std::string>> collected;
  for (const auto& [name, entry] : proxies) {
    const base::Value* value = entry.as_map().find("value");
    collected.emplace_back(name, value ? value->as_text() : std::string());
  }

  std::vector<std::string> hosts;
  for (const base::Value& host : field("noProxy", kNoItems).as_list()) {
    hosts.push_back(host.as_text());
  }
  if (std::string joined = base::join(hosts, ","); !joined.empty()) {
    table.set("NO_PROXY", std::move(joined));
  }

  for (const base::Value& variable : field("OTHER", kNoItems).as_list()) {
    const base::Map& entries = variable.as_map();
    if (entries.empty()) throw base::value_error("an entry of OTHER names no variable");
    table.set(entries.begin()->key, entries.begin()->value.as_text());
  }

  for (const auto& [name, value] : collected) {
    const base::Value* enabled = proxies[name].as_map().find("is_enabled");
    if (!value.empty() && enabled != nullptr && enabled->truthy()) {
      table.set(name, value);
    } else {
      table.erase(name);
    }
  }
}

}  // namespace

void configure_proxy(const Services& services, const base::Value& system_settings) {
  try {
    base::Value record = system_settings;
    if (!record.truthy()) {
      try {
        record = services.record_api.make_request("/api/3/proxy", "GET");
      } catch (const base::Error& error) {
        kLog.error("Error while fetching proxy details {}", error.what());
        return;
      }
    }
    if (record.truthy()) apply(services.proxies, record.as_map());
  } catch (const std::exception& error) {
    kLog.error("{}", errors::fill(errors::qk_wf_31, {error.what()}));
  }
}

}  // namespace workflow::apps
