#pragma once

#include "rest/router.h"
#include "workflow/services.h"

namespace brimor {

// The service's URL table: every route that `web` answers.
void add_routes(rest::Router& router, const workflow::Services& services);

}  // namespace brimor
