// Where a decoder seeks a file so that its decoding starts at a key frame: ffmpeg's own
// seek in an MPEG transport stream lands on any packet, so the key frame is found by
// reading the packets before the time.
#include "media/key_frames.h"

#include <gtest/gtest.h>

#include "media/fixtures.h"
#include "media/probe.h"
#include "media/test_folder.h"

using namespace quorvelle;
using test_support::make_media;

namespace {

// 8 s of H.264 at 30 fps with B-frames, a key frame every `key_every` frames and none
// elsewhere; a transport stream starts its timestamps at 1.4 s.
std::filesystem::path keyed(const std::filesystem::path& out, int key_every) {
    return make_media(out, {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=8", "-c:v", "libx264",
                            "-preset", "medium", "-g", std::to_string(key_every), "-sc_threshold", "0"});
}

}  // namespace

TEST(KeyFrameSeek, LandsJustBeforeTheKeyFrameAtOrBeforeTheTime) {
    test_support::TestFolder folder;
    const auto every_2s = keyed(folder.path() / "every-2s.ts", 60);
    const auto one_key = keyed(folder.path() / "one-key.ts", 1000);
    struct Case {
        std::filesystem::path file;
        double seconds, low, high;
    };
    // A key frame is decoded a frame or two before it is shown (the B-frames): the seek
    // lands at its decoding time, up to 0.1 s before the key frame's own.
    const Case cases[] = {
        {every_2s, 4.664, 3.9, 4.0}, {every_2s, 4.0, 3.9, 4.0},  {every_2s, 7.9, 5.9, 6.0},
        {every_2s, 1.9, 0, 0},       {one_key, 4.664, 0, 0},     {one_key, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const double seek = media::key_frame_seek(c.file, c.seconds);
        EXPECT_GE(seek, c.low) << c.file.filename() << " at " << c.seconds;
        EXPECT_LE(seek, c.high) << c.file.filename() << " at " << c.seconds;
    }
    // A file that cannot be read is decoded from its start.
    EXPECT_EQ(media::key_frame_seek(folder.path() / "missing.ts", 4.664), 0);

    // Only the containers whose own seek misses key frames are read this way.
    const auto size = media::display_size(every_2s);
    ASSERT_TRUE(size);
    EXPECT_TRUE(media::seek_misses_key_frames(size->format_name)) << size->format_name;
    const auto mp4 = media::display_size(keyed(folder.path() / "every-2s.mp4", 60));
    ASSERT_TRUE(mp4);
    EXPECT_FALSE(media::seek_misses_key_frames(mp4->format_name)) << mp4->format_name;
    const auto mkv = media::display_size(keyed(folder.path() / "every-2s.mkv", 60));
    ASSERT_TRUE(mkv);
    EXPECT_FALSE(media::seek_misses_key_frames(mkv->format_name)) << mkv->format_name;
}
