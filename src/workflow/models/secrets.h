#pragma once

#include <string>
#include <string_view>

#include "base/value.h"

// The stored form of what a step was given. The step itself runs with the real values; a run's
// history, which everyone who may read the run sees, keeps credentials masked.
namespace workflow::models {

// What a masked value reads as.
inline constexpr std::string_view MASKED_VALUE = "********";

// Whether a request header carries a credential: the authorization and cookie headers, and any
// header whose name holds "token", "secret", "password" or "api-key" (any case).
bool is_credential_header(std::string_view name);

// The URL with the password of its user info masked; any other URL as it is.
std::string masked_url(std::string_view url);

// A step's evaluated input as it is stored: the values of credential headers in the arguments
// named "headers", and the passwords in the URLs of the arguments named "url", are masked.
// Everything else stays as the step was given it.
base::Value stored_input(const base::Map& kwargs);

}  // namespace workflow::models
