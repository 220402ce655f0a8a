// The edit methods that the engine hands to other subsystems. Each subsystem fills in
// its own handler here when it lands; until then its methods fail with the sentence in
// the last column.

#include <array>

#include "audio/apply.h"
#include "captions/edit.h"
#include "engine/edit.h"

namespace quorvelle::engine {
namespace {

constexpr std::string_view audio_unavailable = "Audio editing is not available in this build";
constexpr std::string_view captions_unavailable =
    "Caption editing is not available in this build";

constexpr RoutedEdit audio_edits = &audio::apply;
constexpr RoutedEdit caption_edits = &captions::edit;

constexpr std::array<RoutedEditEntry, 13> routed = {{
    {"audio.add", audio_edits, audio_unavailable},
    {"audio.split", audio_edits, audio_unavailable},
    {"audio.update", audio_edits, audio_unavailable},
    {"audio.delete", audio_edits, audio_unavailable},
    {"audio.detach", audio_edits, audio_unavailable},
    {"audio.cut_ranges", audio_edits, audio_unavailable},
    {"timeline.audio", audio_edits, audio_unavailable},
    {"captions.add", caption_edits, captions_unavailable},
    {"captions.update", caption_edits, captions_unavailable},
    {"captions.delete", caption_edits, captions_unavailable},
    {"captions.replace", caption_edits, captions_unavailable},
    {"captions.style", caption_edits, captions_unavailable},
    {"captions.clear", caption_edits, captions_unavailable},
}};

}  // namespace

std::span<const RoutedEditEntry> routed_edits() { return routed; }

const RoutedEditEntry* routed_edit(std::string_view method) {
    for (const auto& entry : routed) {
        if (entry.method == method) return &entry;
    }
    return nullptr;
}

}  // namespace quorvelle::engine
