// Reading sources with libav inside a host: a file libav cannot read is the library's own
// sentence, and libav's messages reach the host's standard error only when the host asks
// for the preview's diagnostics. Scaling a drawn picture reads nothing past its memory.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "media.h"
#include "support/test_folder.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace quorvelle::playback {
namespace {

namespace fs = std::filesystem;

// Standard error (descriptor 2) goes to a file while the object lives.
class CapturedStandardError {
public:
    explicit CapturedStandardError(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStandardError() { restore(); }
    // Puts descriptor 2 back and answers what was written meanwhile.
    std::string restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
        std::ifstream in(file_);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

private:
    fs::path file_;
    int saved_ = -1;
};

TEST(PreviewMedia, LibavStaysOffTheHostsStandardErrorUnlessDiagnosticsAreAsked) {
    const quorvelle::test_support::TestFolder temp("preview-media");
    const fs::path& folder = temp.path();
    // A movie cut off before its index: libav logs "moov atom not found" on reading it.
    const fs::path movie = folder / "cut.mp4";
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=64x64:r=30:d=1 "
                             "-c:v libx264 -preset ultrafast '" + movie.string() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0);
    fs::resize_file(movie, 2000);
    const struct {
        const char* diagnostics;
        bool logs;
    } cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {nullptr, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diagnostics ? c.diagnostics : "(unset)");
        if (c.diagnostics) {
            ::setenv("QUORVELLE_PREVIEW_DIAGNOSTICS", c.diagnostics, 1);
        } else {
            ::unsetenv("QUORVELLE_PREVIEW_DIAGNOSTICS");
        }
        CapturedStandardError captured(folder / "stderr.txt");
        LibavCatalog catalog;  // a new one each time: the catalog opens each file once
        auto track = catalog.first_track(movie.string(), MediaType::video, {});
        const std::string written = captured.restore();
        ASSERT_FALSE(track);
        EXPECT_EQ(track.error().rfind("Could not read " + movie.string() + ": ", 0), 0u) << track.error();
        if (c.logs) {
            EXPECT_NE(written.find("moov atom not found"), std::string::npos) << written;
        } else {
            EXPECT_EQ(written, "");
        }
    }
    ::unsetenv("QUORVELLE_PREVIEW_DIAGNOSTICS");
}

// Every file the core imports opens with the length the core gives it: one that states
// its length as it does, and a WebM or Matroska file written as a stream (no length
// stated anywhere) as far as its data reaches, picture and sound alike.
TEST(PreviewMedia, TracksLastAsLongAsTheCoreImportsThem) {
    const quorvelle::test_support::TestFolder temp("preview-lengths");
    const fs::path& folder = temp.path();
    const std::string inputs = "-f lavfi -i testsrc2=s=160x90:r=30:d=4 -f lavfi -i sine=d=4";
    const struct {
        const char* name;
        std::string make;  // the ffmpeg arguments after the inputs, with {} for the file
        bool streamed;     // written as a stream: no length stated
    } cases[] = {
        {"stated.mp4", "-c:v libx264 -preset ultrafast -c:a aac '{}'", false},
        {"stated.webm", "-c:v libvpx -deadline realtime -c:a libopus '{}'", false},
        {"streamed.webm", "-c:v libvpx -deadline realtime -c:a libopus -f webm pipe:1 > '{}'", true},
        {"streamed.mkv", "-c:v libx264 -preset ultrafast -c:a aac -f matroska pipe:1 > '{}'", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder / c.name;
        std::string make = c.make;
        make.replace(make.find("{}"), 2, file.string());
        const std::string command = "ffmpeg -hide_banner -loglevel error -y " + inputs + " " + make;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        if (c.streamed) {
            const std::string stated = "ffprobe -v error -show_entries format=duration:stream=duration -of csv=p=0 '" +
                                       file.string() + "' | grep -q '[0-9]'";
            ASSERT_NE(std::system(stated.c_str()), 0) << "the file states a length";
        }
        LibavCatalog catalog;
        for (const MediaType type : {MediaType::video, MediaType::audio}) {
            auto track = catalog.first_track(file.string(), type, {});
            ASSERT_TRUE(track) << track.error();
            ASSERT_TRUE(*track);
            EXPECT_NEAR((*track)->end - (*track)->start, 4.0, 0.1) << (type == MediaType::video ? "picture" : "sound");
        }
    }
}

// A picture of 4 bytes a pixel whose last byte is followed by a page that cannot be read:
// a read past its end stops the test at once, where malloc's slack would hide it.
class GuardedPicture {
public:
    GuardedPicture(int width, int height) : bytes_(static_cast<std::size_t>(width) * height * 4) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        pages_ = (bytes_ + page - 1) / page * page + page;
        void* mapped = ::mmap(nullptr, pages_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return;
        base_ = static_cast<std::uint8_t*>(mapped);
        if (::mprotect(base_ + pages_ - page, page, PROT_NONE) != 0) return;
        pixels_ = base_ + pages_ - page - bytes_;
        for (std::size_t i = 0; i < bytes_; i += 4) {
            pixels_[i] = 200, pixels_[i + 1] = 100, pixels_[i + 2] = 50, pixels_[i + 3] = 255;
        }
    }
    ~GuardedPicture() {
        if (base_) ::munmap(base_, pages_);
    }
    const std::uint8_t* pixels() const { return pixels_; }

private:
    std::size_t bytes_;
    std::size_t pages_ = 0;
    std::uint8_t* base_ = nullptr;
    std::uint8_t* pixels_ = nullptr;
};

TEST(PreviewScaling, ReadsNothingPastTheEndOfItsSourcePicture) {
    // Odd and tiny sizes, up and down: the sizes whose rows end off any SIMD block.
    const std::pair<int, int> sizes[] = {{1, 1}, {2, 2}, {3, 3}, {1, 360}, {641, 359}, {320, 180}, {1279, 719},
                                         {1920, 1080}};
    SwsContext* context = nullptr;
    ScaleTarget target;
    for (const auto& [from_width, from_height] : sizes) {
        GuardedPicture picture(from_width, from_height);
        ASSERT_NE(picture.pixels(), nullptr) << "no guarded memory";
        for (const auto& [width, height] : sizes) {
            SCOPED_TRACE(std::to_string(from_width) + "x" + std::to_string(from_height) + " to " +
                         std::to_string(width) + "x" + std::to_string(height));
            // The preview's own two uses: the video into the window's format, the caption as it is.
            for (const auto& [from_format, format] : {std::pair{AV_PIX_FMT_RGBA, AV_PIX_FMT_BGR0},
                                                     std::pair{AV_PIX_FMT_RGBA, AV_PIX_FMT_RGBA}}) {
                context = sws_getCachedContext(context, from_width, from_height, from_format, width, height, format,
                                               SWS_BILINEAR, nullptr, nullptr, nullptr);
                ASSERT_NE(context, nullptr);
                Image out(width, height);
                ASSERT_TRUE(target.scale_packed(context, picture.pixels(), from_width, from_height, from_format,
                                                format, out));
                // A picture of one colour stays that colour, to the last pixel.
                const std::uint8_t* last = out.row(height - 1) + (width - 1) * 4;
                const int red = format == AV_PIX_FMT_BGR0 ? last[2] : last[0];
                const int blue = format == AV_PIX_FMT_BGR0 ? last[0] : last[2];
                EXPECT_NEAR(red, 200, 2);
                EXPECT_NEAR(last[1], 100, 2);
                EXPECT_NEAR(blue, 50, 2);
            }
        }
    }
    sws_freeContext(context);
}

}  // namespace
}  // namespace quorvelle::playback
