// Placeholder until the caption checks land: every style and cue list passes.
#include "captions/cue.h"

namespace quorvelle::captions {

Result<void> Style::validate() const { return {}; }

Result<void> validate_cues(const std::vector<Cue>&, double) { return {}; }

}  // namespace quorvelle::captions
