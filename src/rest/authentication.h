#pragma once

#include "base/settings.h"
#include "rest/router.h"

namespace rest {

// Accepts the requests signed with the appliance key pair of `settings` (copied), and logs why it
// refuses one.
Authenticator signature_authenticator(const base::Settings& settings);
// Refuses, before its body is read, a request whose head carries no well-formed signature with the
// known key and a fresh ts.
HeadAuthenticator signature_head_authenticator(const base::Settings& settings);

// Who sent `request`, as its headers say. Only for a request whose signature holds.
Identity identity_of(const Request& request);

}  // namespace rest
