#pragma once

#include "base/value.h"
#include "io/postgres.h"

namespace workflow::utility {

// The display names of people, actors and teams of the platform, by their IRIs, read from the
// copies that the rules engine keeps. An IRI that holds "people" names a person ("firstname",
// one blank, "lastname"; a missing part is empty), else one that holds "actor" an actor, else one
// that holds "teams" a team (their "name"); the record is the one whose uuid is the IRI's last
// segment. An IRI of no such kind, or of no stored record, maps to null, as does an actor or team
// without a name. Each IRI of `iris` (a list of texts) appears once, in the order first given.
// Throws TypeError for an IRI that is no text.
base::Map get_user_details_from_iri_or_uuid(io::Connection& db, const base::Value& iris);

}  // namespace workflow::utility
