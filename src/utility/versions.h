#pragma once

#include "base/value.h"

namespace utility {

// The order of two dotted versions: -1 when `v1` is the lower, 1 when it is the higher, 0 when they
// are equal. Each part is a whole number ("01" is 1, blanks and a sign are allowed) and a missing
// part counts as 0, so "1.0" equals "1" and "1.10" is above "1.9". A null version is below any
// other, even a null one. TypeError for a version that is neither text nor null, ValueError for a
// part that is no whole number (`v1` is read first).
int compare_versions(const base::Value& v1, const base::Value& v2);

}  // namespace utility
