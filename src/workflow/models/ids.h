#pragma once

#include "base/id.h"

namespace workflow::models {

using RunId = base::Id<struct RunTag>;
using StepId = base::Id<struct StepTag>;
using InputId = base::Id<struct InputTag>;
using WFMetadataId = base::Id<struct WFMetadataTag>;
using StepMetadataId = base::Id<struct StepMetadataTag>;

}  // namespace workflow::models
