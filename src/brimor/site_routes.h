#pragma once

#include "base/settings.h"
#include "rest/router.h"

// The routes around the two APIs: the redirects, the API roots, the documentation pages, and the
// places that the URL table keeps for parts that this service does not have.
namespace brimor {

// /wf/favicon.ico (301 to /static/favicon.ico) and /wf/ (302 to /wf/api/), for every method and
// open to all. /wf/admin/ and the sign-in pages below /wf/api-auth/ answer 501: there is no
// administration site, and no session to sign in to, since every request is signed on its own.
void add_site_routes(rest::Router& router);

// GET /wf/api/ and GET /rule/api/: each API's prefixes, in the order in which they were
// registered, to the absolute address of their lists. A prefix whose list `router` does not
// answer is left out; the router is read when the root is asked, so lists added later count.
// `router` holds the routes and so outlives them.
void add_root_views(rest::Router& router);

// /wf/api/expressions/ and its records answer 501: this service has no expression builder.
void add_expression_routes(rest::Router& router);

// Only with DEBUG: /wf/docs/ (302 to /wf/docs/index.html), and the files below DOCS_ROOT at
// /wf/docs/<path>, up to eight folders deep, open to all. A path is normalised first; one that
// leads out of DOCS_ROOT (by "..", or by a link), names a folder or names nothing is 404.
void add_documentation_routes(rest::Router& router, const base::Settings& settings);

}  // namespace brimor
