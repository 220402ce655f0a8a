#include "media/source.h"

#include "common/utf8.h"
#include "media/lengths.h"
#include "media/probe.h"
#include "media/thumbnails.h"

namespace quorvelle::media {
namespace {

Result<model::Source> build_source(const Metadata& metadata, const std::filesystem::path& path,
                                   const std::filesystem::path& data_dir, std::string id, ThumbnailRetry retry) {
    auto resolved = TRY(real_path(path));
    if (!utf8::is_valid(resolved.native())) return fail("Media file names must be valid UTF-8");

    model::Source source;
    source.id = std::move(id);
    // Sound without a cover has no picture to show: asking ffmpeg for one could only fail,
    // and would hold the import or the open for a run each.
    if (!metadata.audio_only || metadata.cover_picture) {
        if (auto thumbnail =
                TRY(thumbnail_for(source.id, resolved, metadata.duration, metadata.clockwise_turns, data_dir, retry)))
            source.thumbnail = utf8::lossy(thumbnail->native());
    }

    source.name = resolved.has_filename() ? utf8::lossy(resolved.filename().native()) : std::string();
    source.path = utf8::lossy(resolved.native());
    source.kind = metadata.audio_only ? model::MediaKind::audio : model::MediaKind::video;
    source.duration = metadata.duration;
    source.width = metadata.width;
    source.height = metadata.height;
    source.fps = metadata.fps;
    source.has_audio = metadata.has_audio;
    return source;
}

}  // namespace

Result<model::Source> source_from_metadata(const Metadata& metadata, const std::filesystem::path& path,
                                           const std::filesystem::path& data_dir) {
    return build_source(metadata, path, data_dir, model::id(), ThumbnailRetry::always);
}

Result<model::Source> probe(const std::filesystem::path& path, const std::filesystem::path& data_dir) {
    auto metadata = TRY(probe_metadata(path, data_dir));
    // A file whose data stops short of what its header claims is as long as it reads, so
    // that the clip the import makes exports. A program stream's length was read from all
    // its packets, to where its data stops and counted from its first picture: a read of
    // its last packets alone, counted from the file's start (its sound's), could only
    // guess how late its last picture is shown, and fell short of it.
    // By the real path, as the probe read it: its look is at hand, nothing runs again.
    const auto resolved = real_path(path);
    const auto shown = resolved ? display_size(*resolved, data_dir) : std::nullopt;
    if (shown && shown->format_name == "mpeg") return source_from_metadata(metadata, path, data_dir);
    if (auto end = readable_end(path, metadata.audio_only, metadata.container_duration); end && *end > 0 && *end < metadata.duration - 0.001) {
        metadata.duration = *end;
    }
    return source_from_metadata(metadata, path, data_dir);
}

Result<model::Source> probe_again(const Metadata& metadata, const std::filesystem::path& path,
                                  const std::string& source_id, const std::filesystem::path& data_dir) {
    // Opening a project tries again every thumbnail that could not be made before (of a
    // source that has a picture).
    return build_source(metadata, path, data_dir, source_id, ThumbnailRetry::always);
}

}  // namespace quorvelle::media
