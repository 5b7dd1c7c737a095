#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/settings.h"
#include "base/time.h"
#include "base/value.h"
#include "io/http.h"

// Requests between this service and the platform carry a signature over what they say and who they
// say it for:
//
//   Authorization: QK-HMAC key=<public key>,ts=<epoch seconds>,sig=<hex>
//   sig = hex HMAC-SHA256(private key, method \n target \n ts \n X-User \n X-User-Email \n
//                          X-PB-Owners \n hex SHA-256 of the body)
//
// The target is the path with its query, byte for byte as sent. An absent header is the empty text.
namespace gantrel {

// How far the signer's clock may be off ours, either way.
inline constexpr std::int64_t kSignatureLeeway = 300;

// The appliance key pair that both sides share.
struct Keys {
  std::string public_key;
  std::string private_key;

  static Keys of(const base::Settings& settings) {
    return {settings.appliance_public_key, settings.appliance_private_key};
  }
};

// What a signature covers.
struct Signed {
  std::string_view method;
  std::string_view target;
  std::int64_t ts = 0;
  std::string_view user;
  std::string_view user_email;
  std::string_view pb_owners;
  std::string_view body;
  // When not empty, the hex SHA-256 of a body that is not at hand, in place of `body`'s.
  std::string_view body_sha256 = {};
};

// Hex digits.
std::string signature(std::string_view private_key, const Signed& parts);

// The path and query of a URL, as a client sends them: "http://h:1/a?b" gives "/a?b".
std::string target_of_url(std::string_view url);

// Adds Authorization to an outgoing request, and X-User (replacing any) when `auth_info` has a
// "user" text. `request.target` is the whole URL; X-User-Email and X-PB-Owners are signed as the
// request already carries them.
void sign(io::HttpRequest& request, const base::Value& auth_info, const Keys& keys,
          base::Time at = base::now());
// The same for a request whose body is sent from elsewhere (HttpClient::upload): the body is known
// by its hex SHA-256.
void sign_streamed(io::HttpRequest& request, const base::Value& auth_info, const Keys& keys,
                   std::string_view body_sha256, base::Time at = base::now());

// Whether an incoming request's signature holds. `reason` says why not, for the log; it never
// quotes a key or a signature.
struct Verdict {
  bool holds = false;
  std::string reason;

  explicit operator bool() const { return holds; }
};

// Whether the head of an incoming request carries a well-formed Authorization with the known key
// and a ts within the leeway: what can be told before the body is read.
Verdict verify_head(const io::Headers& headers, const Keys& keys, base::Time now = base::now());

// `target` is the path with query as received.
Verdict verify(std::string_view method, std::string_view target, const io::Headers& headers,
               std::string_view body, const Keys& keys, base::Time now = base::now());

}  // namespace gantrel
