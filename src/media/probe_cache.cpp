/*
 * Stores ffprobe's text as one JSON file per key and gives it back only when the whole key
 * matches. Both directions build the key from the probed file's identity and the run arguments,
 * and its hash names the file. A lookup reads, checks and decodes that file, then renews its time;
 * a store writes it and then trims the folder, so those times are the shared state between the
 * two.
 */
#include "media/probe_cache.h"

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "common/atomic_write.h"
#include "common/base64.h"
#include "common/file.h"
#include "common/hex.h"
#include "common/json_member.h"
#include "media/kept_files.h"
#include "media/tools.h"

namespace quorvelle::media {

// The caller supplies the media file's stat; only ffprobe is looked at here. Change times are
// taken beside the modification time because a tool can set the latter back but not the former.
std::optional<ProbedFile> identify(const std::filesystem::path& resolved, const struct stat& info) {
    const std::string ffprobe = binary("ffprobe").string();
    struct stat tool {};
    if (::stat(ffprobe.c_str(), &tool) != 0) return std::nullopt;
    return ProbedFile{ffprobe,     nanoseconds(tool.st_ctim), resolved.string(),         info.st_dev,
                      info.st_ino, info.st_size,              nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

namespace {

constexpr std::uint64_t probes_max_bytes = std::uint64_t{16} << 20;  // some 2,000 files
constexpr std::size_t max_kept_probe_bytes = 4u << 20;

// A NUL goes before each part and a newline after each run, so the arguments "ab", "c" and "a",
// "bc" give different keys.
std::string key_text(const ProbedFile& file, ProbeRuns runs) {
    std::string text = "quorvelle-probe v1";
    for (const auto* arguments : runs) {
        for (const auto& argument : *arguments) (text += '\0') += argument;
        text += '\n';
    }
    for (const std::string* part : {&file.ffprobe, &file.path}) (text += '\0') += *part;
    for (std::int64_t value : {file.ffprobe_changed_ns, std::int64_t(file.device), std::int64_t(file.inode),
                               std::int64_t(file.size), file.modified_ns, file.changed_ns}) {
        (text += '\0') += std::to_string(value);
    }
    return text;
}

// Two keys with the same hash share this name, which is why the full key is also stored inside and
// compared.
std::filesystem::path kept_probe_path(const std::filesystem::path& data_dir, const std::string& key) {
    return data_dir / "probes" / (hex_text(fnv1a(key)) + ".json");
}

}  // namespace

std::optional<KeptProbe> kept_probe(const std::filesystem::path& data_dir, const ProbedFile& file, ProbeRuns runs) {
    const std::string key = key_text(file, runs);
    const auto path = kept_probe_path(data_dir, key);
    auto bytes = read_file(path, ReadLimit{.max_bytes = max_kept_probe_bytes});
    if (!bytes) return std::nullopt;
    // Anything unexpected in it (another file's answer under the same name, a file from
    // elsewhere) is a miss, and the run that follows replaces it.
    const nlohmann::json kept = nlohmann::json::parse(*bytes, nullptr, false);
    const nlohmann::json* stored_key = json_member(kept, "key");
    const nlohmann::json* output = json_member(kept, "output");
    const nlohmann::json* picture = json_member(kept, "picture");
    // The type checks must come before get_ref below, which throws on a value that is not a
    // string. A missing "picture" is valid and means no second output was kept.
    if (!stored_key || !stored_key->is_string() || !output || !output->is_string() ||
        (picture && !picture->is_string()) ||
        *stored_key != hex_text(reinterpret_cast<const unsigned char*>(key.data()), key.size())) {
        return std::nullopt;
    }
    auto text = base64_decode(output->get_ref<const std::string&>());
    std::optional<std::string> picture_text;
    if (picture) picture_text = base64_decode(picture->get_ref<const std::string&>());
    if (!text || (picture && !picture_text)) return std::nullopt;
    // Its time says when it was last used.
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    return KeptProbe{std::move(*text), std::move(picture_text)};
}

// Best effort: a look that cannot be kept is read again by the next core.
void keep_probe(const std::filesystem::path& data_dir, const ProbedFile& file, ProbeRuns runs,
                const std::string& output, const std::optional<std::string>& picture_output) {
    const std::string key = key_text(file, runs);
    // Hex and base64 keep the JSON plain ASCII; dump would throw on a path or output that is not
    // valid UTF-8.
    nlohmann::json kept{{"key", hex_text(reinterpret_cast<const unsigned char*>(key.data()), key.size())},
                        {"output", base64_encode(output)}};
    if (picture_output) kept["picture"] = base64_encode(*picture_output);
    const auto path = kept_probe_path(data_dir, key);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error || !atomic_write(path, kept.dump())) return;
    // Trimming comes after the write so that the new file counts towards the limit.
    bound_folder(path.parent_path(), ".json", probes_max_bytes);
}

}  // namespace quorvelle::media
