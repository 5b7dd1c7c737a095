#include "gantrel/signing.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <variant>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/text.h"

namespace gantrel {

namespace {

constexpr std::string_view kScheme = "QK-HMAC";

bool same_name(std::string_view left, std::string_view right) {
  return std::ranges::equal(left, right, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

// Replaces every header of that name.
void set_header(io::Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [name](const auto& header) { return same_name(header.first, name); });
  headers.emplace_back(name, std::move(value));
}

std::string_view header_or_empty(const io::Headers& headers, std::string_view name) {
  return io::find_header(headers, name).value_or(std::string_view());
}

struct Authorization {
  std::string_view key;
  std::string_view ts;
  std::string_view sig;
};

// Read from the right, so that a public key may hold commas and equals signs.
std::optional<Authorization> parse_authorization(std::string_view value) {
  value = base::trim(value);
  if (!value.starts_with(kScheme)) return std::nullopt;
  value.remove_prefix(kScheme.size());
  if (value.empty() || value.front() != ' ') return std::nullopt;
  value = base::trim(value);

  const auto sig_at = value.rfind(",sig=");
  if (sig_at == std::string_view::npos) return std::nullopt;
  const auto ts_at = value.substr(0, sig_at).rfind(",ts=");
  if (ts_at == std::string_view::npos || !value.starts_with("key=")) return std::nullopt;
  return Authorization{.key = value.substr(4, ts_at - 4),
                       .ts = value.substr(ts_at + 4, sig_at - ts_at - 4),
                       .sig = value.substr(sig_at + 5)};
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::optional<std::int64_t> parse_ts(std::string_view text) {
  std::int64_t ts = 0;
  const char* first = text.data();
  const char* end = first + text.size();
  const auto [stop, error] = std::from_chars(first, end, ts);
  if (text.empty() || error != std::errc() || stop != end || ts < 0) return std::nullopt;
  return ts;
}

}  // namespace

std::string signature(std::string_view private_key, const Signed& parts) {
  const auto message =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", parts.method, parts.target, parts.ts, parts.user,
                  parts.user_email, parts.pb_owners,
                  parts.body_sha256.empty() ? base::to_hex(base::sha256(parts.body))
                                            : std::string(parts.body_sha256));
  return base::to_hex(base::hmac_sha256(private_key, message));
}

std::string target_of_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('#'));
  const auto path_at = rest.find_first_of("/?");
  if (path_at == std::string_view::npos) return "/";
  if (rest[path_at] == '?') return "/" + std::string(rest.substr(path_at));
  return std::string(rest.substr(path_at));
}

void sign_streamed(io::HttpRequest& request, const base::Value& auth_info, const Keys& keys,
                   std::string_view body_sha256, base::Time at) {
  if (const auto& user = auth_info["user"]; user.is_text()) {
    set_header(request.headers, "X-User", user.as_text());
  }
  const auto target = target_of_url(request.target);
  const auto ts = base::epoch_seconds(at);
  const auto sig =
      signature(keys.private_key, {.method = request.method,
                                   .target = target,
                                   .ts = ts,
                                   .user = header_or_empty(request.headers, "X-User"),
                                   .user_email = header_or_empty(request.headers, "X-User-Email"),
                                   .pb_owners = header_or_empty(request.headers, "X-PB-Owners"),
                                   .body = request.body,
                                   .body_sha256 = body_sha256});
  set_header(request.headers, "Authorization",
             fmt::format("{} key={},ts={},sig={}", kScheme, keys.public_key, ts, sig));
}

void sign(io::HttpRequest& request, const base::Value& auth_info, const Keys& keys, base::Time at) {
  sign_streamed(request, auth_info, keys, {}, at);
}

namespace {

// The header's parts once its form, key and time hold; else the reason why not.
std::variant<Authorization, Verdict> checked_authorization(const io::Headers& headers,
                                                           const Keys& keys, base::Time now) {
  const auto header = io::find_header(headers, "Authorization");
  if (!header) return Verdict{false, "no Authorization header"};
  const auto authorization = parse_authorization(*header);
  if (!authorization) {
    return Verdict{false, "Authorization is not of the form QK-HMAC key=,ts=,sig="};
  }
  if (keys.public_key.empty() || keys.private_key.empty()) {
    return Verdict{false, "no appliance key pair is configured"};
  }
  if (!base::equal_in_constant_time(authorization->key, keys.public_key)) {
    return Verdict{false, "unknown key"};
  }
  const auto ts = parse_ts(authorization->ts);
  if (!ts) return Verdict{false, "ts is not a whole number of seconds"};
  const auto offset = base::epoch_seconds(now) - *ts;
  if (offset > kSignatureLeeway) return Verdict{false, fmt::format("signed {} s ago", offset)};
  if (offset < -kSignatureLeeway) {
    return Verdict{false, fmt::format("signed {} s ahead", -offset)};
  }
  return *authorization;
}

}  // namespace

Verdict verify_head(const io::Headers& headers, const Keys& keys, base::Time now) {
  const auto checked = checked_authorization(headers, keys, now);
  if (const auto* refusal = std::get_if<Verdict>(&checked)) return *refusal;
  return {true, {}};
}

Verdict verify(std::string_view method, std::string_view target, const io::Headers& headers,
               std::string_view body, const Keys& keys, base::Time now) {
  const auto checked = checked_authorization(headers, keys, now);
  if (const auto* refusal = std::get_if<Verdict>(&checked)) return *refusal;
  const auto& authorization = std::get<Authorization>(checked);
  const auto ts = parse_ts(authorization.ts);
  const auto expected =
      signature(keys.private_key, {.method = method,
                                   .target = target,
                                   .ts = *ts,
                                   .user = header_or_empty(headers, "X-User"),
                                   .user_email = header_or_empty(headers, "X-User-Email"),
                                   .pb_owners = header_or_empty(headers, "X-PB-Owners"),
                                   .body = body});
  // Hex digits in either case are the same signature.
  if (!base::equal_in_constant_time(ascii_lower(authorization.sig), expected)) {
    return {false, "the signature does not match the request"};
  }
  return {true, {}};
}

}  // namespace gantrel
