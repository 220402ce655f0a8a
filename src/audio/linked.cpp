// Placeholder until linked audio lands: both routines leave the project unchanged.
#include "audio/linked.h"

namespace quorvelle::audio {

void sync_linked(model::Project&) {}

void inherit_linked(model::Project&, const std::string&, const std::string&) {}

}  // namespace quorvelle::audio
