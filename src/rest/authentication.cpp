#include "rest/authentication.h"

#include "base/json.h"
#include "base/log.h"
#include "gantrel/signing.h"

namespace rest {

namespace {

constexpr base::Logger kLog("rest.authentication");

// The owners when the header is a JSON list of texts, else none.
std::vector<std::string> owners_of(std::optional<std::string_view> header) {
  if (!header) return {};
  const auto owners = base::try_parse_json(*header);
  if (!owners || !owners->is_list()) return {};
  std::vector<std::string> texts;
  for (const auto& owner : owners->as_list()) {
    if (!owner.is_text()) return {};
    texts.push_back(owner.as_text());
  }
  return texts;
}

std::optional<std::string> optional_text(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

Identity identity_of(const Request& request) {
  Identity identity{.auth_info = base::Map{{"auth_method", "QK HMAC"}},
                    .user = optional_text(request.header("X-User")),
                    .user_email = optional_text(request.header("X-User-Email")),
                    .pb_owners = owners_of(request.header("X-PB-Owners")),
                    .source = std::string(request.header("X-Forwarded-For").value_or("Gantrel"))};
  if (identity.user) identity.auth_info.set("user", *identity.user);
  return identity;
}

Authenticator signature_authenticator(const base::Settings& settings) {
  return [keys = gantrel::Keys::of(settings)](const Request& request) -> std::optional<Identity> {
    const auto verdict =
        gantrel::verify(request.method, request.target, request.headers, request.body, keys);
    if (!verdict) {
      kLog.warning("Refused {} {}: {}", request.method, request.path, verdict.reason);
      return std::nullopt;
    }
    return identity_of(request);
  };
}

HeadAuthenticator signature_head_authenticator(const base::Settings& settings) {
  return [keys = gantrel::Keys::of(settings)](const Request& request) {
    const auto verdict = gantrel::verify_head(request.headers, keys);
    if (!verdict) {
      kLog.warning("Refused {} {} before its body: {}", request.method, request.path,
                   verdict.reason);
    }
    return verdict.holds;
  };
}

}  // namespace rest
