#pragma once

#include "base/deadline.h"
#include "base/value.h"
#include "gantrel/record_api.h"

namespace workflow::environment {

// The picklists of the platform, records of the collection "picklists":
//   {"name": "Severity", "items": [{"@id": ..., "itemValue": "High", ...}, ...]}
//
// picklist(list) gives the items of the list named `list`, in their order; picklist(list, item)
// gives its item whose "itemValue" is `item`. Names that are no texts are looked up by their
// text form. Throws base::Error("NotFound", {"message": QK-WF-15}) for an
// unknown list or item. Read as the service itself.
base::Value picklist(gantrel::RecordApi& api, const base::Value& list, const base::Value* item,
                     const base::Deadline& deadline = {});

}  // namespace workflow::environment
