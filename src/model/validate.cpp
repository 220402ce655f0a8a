// Placeholder until the validation rules land: every project passes.
#include "model/project.h"

namespace quorvelle::model {

Result<void> Project::validate() const { return {}; }

Result<void> WebcamStyle::validate() const { return {}; }

}  // namespace quorvelle::model
