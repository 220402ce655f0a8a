#include "model/linked_audio.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvelle::model {

namespace {

// The first source with each id.
class SourceIndex {
public:
    explicit SourceIndex(const Project& project) {
        for (const Source& source : project.sources) by_id_.try_emplace(source.id, &source);
    }
    const Source* find(std::string_view id) const {
        const auto it = by_id_.find(id);
        return it == by_id_.end() ? nullptr : it->second;
    }

private:
    std::unordered_map<std::string_view, const Source*> by_id_;
};

// "The audio clip linked to this clip that plays this source". Its texts are views into
// the project's clips, sources and audio clips, none of which moves while the keys live:
// new audio clips wait in a list of their own until the walk is over.
struct LinkKey {
    std::string_view clip_id;
    std::string_view source_id;
    bool operator==(const LinkKey&) const = default;
};

struct LinkKeyHash {
    std::size_t operator()(const LinkKey& key) const {
        const std::hash<std::string_view> hash;
        return hash(key.clip_id) * 31 + hash(key.source_id);
    }
};

}  // namespace

void sync_linked(Project& project) {
    // Runs after every edit of every batch: hash look-ups keep it linear in the size of
    // the project instead of clips times audio clips.
    std::unordered_set<std::string_view> sounding;
    for (const Clip& clip : project.clips) {
        if (clip.audio) sounding.insert(clip.id);
    }
    std::erase_if(project.audio_clips, [&](const AudioClip& audio) {
        return audio.linked_clip_id && !sounding.contains(*audio.linked_clip_id);
    });

    // The first audio clip, in list order, for each (clip, source) link; positions past
    // the existing list are those of the clips added below, in order.
    const std::size_t existing = project.audio_clips.size();
    std::vector<AudioClip> added_clips;
    auto linked_at = [&](std::size_t i) -> AudioClip& {
        return i < existing ? project.audio_clips[i] : added_clips[i - existing];
    };
    std::unordered_map<LinkKey, std::size_t, LinkKeyHash> first_linked;
    first_linked.reserve(existing + 2 * sounding.size());  // each sounding clip adds at most two links
    for (std::size_t i = 0; i < existing; ++i) {
        const AudioClip& audio = project.audio_clips[i];
        if (audio.linked_clip_id) first_linked.try_emplace(LinkKey{*audio.linked_clip_id, audio.source_id}, i);
    }

    const SourceIndex sources(project);
    double position = 0;
    for (const Clip& clip : project.clips) {
        position += clip.gap_before;
        if (clip.audio) {
            std::string_view linkable[2];
            std::size_t linkable_count = 0;
            if (const Source* source = sources.find(clip.source_id)) {
                if (source->has_audio) linkable[linkable_count++] = source->id;
                if (source->recording && source->recording->microphone) {
                    linkable[linkable_count++] = *source->recording->microphone;
                }
            }
            for (std::string_view source_id : std::span(linkable, linkable_count)) {
                const auto [found, added_new] =
                    first_linked.try_emplace(LinkKey{clip.id, source_id}, existing + added_clips.size());
                if (!added_new) {
                    AudioClip& linked = linked_at(found->second);
                    linked.start = position;
                    linked.in = clip.in;
                    linked.out = clip.out;
                    linked.speed = clip.speed;
                    continue;
                }
                const Source* sound = sources.find(source_id);
                AudioClip added;
                added.id = id();
                added.source_id = std::string(source_id);
                added.name = sound ? sound->name : std::string();
                added.start = position;
                added.in = clip.in;
                added.out = clip.out;
                added.speed = clip.speed;
                added.volume = 1;
                added.linked_clip_id = clip.id;
                added_clips.push_back(std::move(added));
            }
        }
        position += (clip.out - clip.in) / clip.speed;
    }
    std::move(added_clips.begin(), added_clips.end(), std::back_inserter(project.audio_clips));
}

void inherit_linked(Project& project, const std::string& from_clip_id,
                    const std::string& to_clip_id) {
    std::vector<AudioClip> copies;
    for (const AudioClip& audio : project.audio_clips) {
        if (audio.linked_clip_id != from_clip_id) continue;
        AudioClip copy = audio;
        copy.id = id();
        copy.linked_clip_id = to_clip_id;
        copies.push_back(std::move(copy));
    }
    for (auto& copy : copies) project.audio_clips.push_back(std::move(copy));
}

}  // namespace quorvelle::model
