#include "workflow/models/secrets.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "workflow/models/constants.h"

namespace workflow::models {
namespace {

constexpr std::array<std::string_view, 4> kCredentialHeaders = {
    "authorization", "proxy-authorization", "cookie", "set-cookie"};
constexpr std::array<std::string_view, 6> kCredentialParts = {"token",   "secret", "password",
                                                              "api-key", "apikey", "api_key"};

base::Value masked_headers(const base::Value& headers) {
  if (!headers.is_map()) return headers;
  base::Map masked;
  for (const auto& [name, value] : headers.as_map()) {
    masked.set(name, is_credential_header(name) ? base::Value(MASKED_VALUE) : value);
  }
  return masked;
}

}  // namespace

bool is_credential_header(std::string_view name) {
  const std::string lower = base::to_lower(name);
  if (base::is_one_of(lower, kCredentialHeaders)) return true;
  for (const std::string_view part : kCredentialParts) {
    if (base::contains(lower, part)) return true;
  }
  return false;
}

std::string masked_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t host = scheme + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", host), url.size());
  const std::size_t at = url.rfind('@', authority_end);
  if (at == std::string_view::npos || at < host) return std::string(url);
  const std::size_t colon = url.find(':', host);
  if (colon >= at || colon + 1 == at) return std::string(url);
  std::string masked(url.substr(0, colon + 1));
  masked += MASKED_VALUE;
  masked += url.substr(at);
  return masked;
}

base::Value stored_input(const base::Map& kwargs) {
  base::Map stored;
  for (const auto& [name, value] : kwargs) {
    if (base::is_one_of(name, MASKED_HEADER_ARGS)) {
      stored.set(name, masked_headers(value));
    } else if (base::is_one_of(name, MASKED_URL_ARGS) && value.is_text()) {
      stored.set(name, masked_url(value.as_text()));
    } else {
      stored.set(name, value);
    }
  }
  return stored;
}

}  // namespace workflow::models
