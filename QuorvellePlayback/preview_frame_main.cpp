// quorvelle-preview-frame: renders what the live preview shows, without a window.
//
//   quorvelle-preview-frame DOCUMENT.json T out.png        the frame shown at T seconds
//   quorvelle-preview-frame DOCUMENT.json --describe       the composition as JSON
//   quorvelle-preview-frame DOCUMENT.json --audio out.wav T0 T1   the mix from T0 to T1
//
// DOCUMENT.json is a project in the project file's form. Failures print one sentence on
// standard error and exit 1; a wrong command line exits 2.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "composition.h"
#include "document.h"
#include "image_files.h"
#include "media.h"
#include "renderer.h"

using namespace quorvelle;
using namespace quorvelle::playback;

namespace {

constexpr std::uintmax_t largest_document = 64u << 20;

int usage() {
    std::fputs("usage: quorvelle-preview-frame DOCUMENT.json T out.png\n"
               "       quorvelle-preview-frame DOCUMENT.json --describe\n"
               "       quorvelle-preview-frame DOCUMENT.json --audio out.wav T0 T1\n",
               stderr);
    return 2;
}

std::optional<double> seconds_argument(const std::string& text) {
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

Result<std::string> read_text(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return fail("Could not read " + path + ": " + error.message() + ".");
    if (size > largest_document) return fail("The document " + path + " is larger than 64 MiB.");
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) return fail("Could not read " + path + ".");
    return text;
}

int failed(const std::string& sentence) {
    std::fprintf(stderr, "%s\n", sentence.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    bool describe_only = false;
    std::optional<std::string> wav;
    std::string wav_from, wav_to;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--describe") {
            describe_only = true;
        } else if (arg == "--audio") {
            if (i + 3 >= argc) return usage();
            wav = argv[i + 1];
            wav_from = argv[i + 2];
            wav_to = argv[i + 3];
            i += 3;
        } else {
            positional.push_back(arg);
        }
    }
    const bool frame = !describe_only && !wav;
    if (positional.size() != (frame ? 3u : 1u) || (describe_only && wav)) return usage();

    auto text = read_text(positional[0]);
    if (!text) return failed(text.error());
    auto document = read_document(*text);
    if (!document) return failed(document.error());
    LibavCatalog catalog;
    auto composition = compose(*document, catalog);
    if (!composition) return failed(composition.error());

    if (describe_only) {
        std::cout << describe(*composition).dump(2) << "\n";
        return 0;
    }
    if (wav) {
        auto from = seconds_argument(wav_from), to = seconds_argument(wav_to);
        if (!from || !to || *to < *from) return usage();
        // 16-bit stereo at 48 kHz: a WAV file's 32-bit sizes hold a little over 6 hours.
        if (*to - *from > 22'000) return failed("A mix longer than 6 hours does not fit in one WAV file.");
        auto mix = mix_sound(*composition, *from, *to);
        if (!mix) return failed(mix.error());
        auto written = write_wav(*wav, *mix, 48000);
        return written ? 0 : failed(written.error());
    }
    auto t = seconds_argument(positional[1]);
    if (!t) return usage();
    FrameRenderer renderer(*composition, {}, 2);
    auto picture = renderer.frame_at(*t);
    if (!picture) return failed(picture.error());
    auto written = write_png(positional[2], **picture);
    return written ? 0 : failed(written.error());
}
