// The recorder client's pure parts: parameter readers, the start line, event lines and
// the reader over a real pipe (ends, errors, time limits and cancellation).

#include "capture/recorder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "capture/preview.h"
#include "json/write.h"

using namespace quorvelle::capture;
using nlohmann::json;
namespace process = quorvelle::process;

namespace {

// A pipe whose write end the test holds; the reader gets a duplicate of the read end.
struct Pipe {
    // The value -1 marks an end that is not open, so the destructor can tell a descriptor it must
    // close from one that was not created or is already closed.
    int fds[2] = {-1, -1};
    // A failed pipe call is recorded with EXPECT because ASSERT returns from the enclosing
    // function with a value, which a constructor cannot do.
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        close_write();
        if (fds[0] >= 0) ::close(fds[0]);
    }
    // The whole text must go out in one call. The texts used here are far smaller than a pipe's
    // buffer, so the write finishes although nobody is reading yet.
    void write(std::string_view text) { ASSERT_EQ(::write(fds[1], text.data(), text.size()), ssize_t(text.size())); }
    // Closing the write end is what gives the reader an end of file, since the reader duplicates
    // just the read end. Resetting the descriptor to -1 lets a test call this early and the
    // destructor call it again without closing a reused number.
    void close_write() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    LineReader reader() { return *LineReader::duplicate(fds[0]); }
};

// The result is a fixed point in time, counted from this call, so the waits below ask for a fresh
// one each. It is an upper bound: a wait that finds its event returns at once.
process::Deadline soon(int ms = 2000) { return process::Clock::now() + std::chrono::milliseconds(ms); }

}  // namespace

TEST(RecorderParams, SourceIds) {
    struct Case {
        json params;
        // An empty id together with ok set to true means the parameter was accepted as not given,
        // which differs from a refusal.
        std::optional<std::uint32_t> id;
        bool ok;
    };
    // The largest 32-bit value, 4294967295, passes both as a number and as text, and 4294967296
    // fails in both forms. Text may carry a single leading plus but no space, minus or second
    // sign, and it needs at least one digit. Fractions, booleans and arrays are refused rather
    // than converted.
    const Case cases[] = {
        {json::object(), std::nullopt, true},
        {{{"sourceId", nullptr}}, std::nullopt, true},
        {{{"sourceId", 42}}, 42u, true},
        {{{"sourceId", "42"}}, 42u, true},
        {{{"sourceId", "+42"}}, 42u, true},
        {{{"sourceId", 4294967295u}}, 4294967295u, true},
        {{{"sourceId", "4294967295"}}, 4294967295u, true},
        {{{"sourceId", "-1"}}, std::nullopt, false},
        {{{"sourceId", " 42"}}, std::nullopt, false},
        {{{"sourceId", ""}}, std::nullopt, false},
        {{{"sourceId", "+"}}, std::nullopt, false},
        {{{"sourceId", "++4"}}, std::nullopt, false},
        {{{"sourceId", 42.5}}, std::nullopt, false},
        {{{"sourceId", -3}}, std::nullopt, false},
        {{{"sourceId", 4294967296u}}, std::nullopt, false},
        {{{"sourceId", "4294967296"}}, std::nullopt, false},
        {{{"sourceId", true}}, std::nullopt, false},
        {{{"sourceId", json::array({1})}}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto id = parse_source_id(c.params);
        // Stops before the dereference below when the outcome is the wrong one; the dump tells
        // which row it was.
        ASSERT_EQ(id.has_value(), c.ok) << c.params.dump();
        if (c.ok) { EXPECT_EQ(*id, c.id) << c.params.dump(); }
        else EXPECT_EQ(id.error(), "Invalid capture source ID.");
    }
}

TEST(RecorderParams, StartLineIsSortedAndStrict) {
    struct Case {
        json params;
        std::string line_or_error;
    };
    // One character over the longest accepted device ID; the table also holds a 512-character ID
    // that passes.
    const std::string long_id(513, 'm');
    // Keys come out in alphabetical order and a device that is missing or null is left out. The
    // older-looking "audio" key counts just when "systemAudio" is absent: false with audio true
    // gives false. Null is not treated alike everywhere: it means no device for an ID, but it is
    // an error for fps and systemAudio. The frame rate must be an integer, so 30.0 fails although
    // it equals 30, and a missing one becomes 60.
    const Case cases[] = {
        {json::object(), R"({"action":"start","fps":60,"systemAudio":false})"},
        {{{"fps", 30}, {"microphoneId", "mic"}, {"webcamId", "cam"}, {"systemAudio", true}},
         R"({"action":"start","fps":30,"microphoneId":"mic","systemAudio":true,"webcamId":"cam"})"},
        {{{"microphoneId", nullptr}, {"audio", true}}, R"({"action":"start","fps":60,"systemAudio":true})"},
        {{{"systemAudio", false}, {"audio", true}}, R"({"action":"start","fps":60,"systemAudio":false})"},
        {{{"webcamId", std::string(512, 'w')}},
         R"({"action":"start","fps":60,"systemAudio":false,"webcamId":")" + std::string(512, 'w') + "\"}"},
        {{{"fps", 30.0}}, "Capture frame rate must be 30 or 60 fps."},
        {{{"fps", "30"}}, "Capture frame rate must be 30 or 60 fps."},
        {{{"fps", nullptr}}, "Capture frame rate must be 30 or 60 fps."},
        {{{"fps", 45}}, "Capture frame rate must be 30 or 60 fps."},
        {{{"microphoneId", ""}}, "microphoneId must be a device ID or null"},
        {{{"microphoneId", long_id}}, "microphoneId must be a device ID or null"},
        {{{"webcamId", 3}}, "webcamId must be a device ID or null"},
        {{{"systemAudio", nullptr}}, "systemAudio must be a boolean"},
        {{{"audio", "yes"}}, "systemAudio must be a boolean"},
    };
    for (const auto& c : cases) {
        auto line = recording_options(c.params);
        // Line and error share one string, which cannot hide a mix-up: the expected lines start
        // with a brace and the messages do not.
        std::string got = line ? quorvelle::json::write(*line) : line.error();
        EXPECT_EQ(got, c.line_or_error) << c.params.dump();
    }
}

TEST(RecorderEvents, LastEventAndErrorText) {
    struct Case {
        std::string output;
        std::string expected;  // the value's dump, or the failure
    };
    // The last line that parses wins, whatever JSON type it has, so a bare 7 counts. Blank lines,
    // carriage returns and plain text are passed over, and an output cut off inside its last line
    // falls back to the line before it. The invalid byte ff does not spoil its line: it turns into
    // ef bf bd, the UTF-8 form of the replacement character.
    const Case cases[] = {
        {"not json\n{\"displays\":[]}\n\n", R"({"displays":[]})"},
        {"{\"a\":1}\r\n{\"b\":2}\r\n  \r\n", R"({"b":2})"},
        {"{\"a\":1}\n{\"b\":", R"({"a":1})"},
        {"{\"a\":\"\xff\"}\n", "{\"a\":\"\xef\xbf\xbd\"}"},
        {"7\n", "7"},
        {"garbage only\n\n", "The native recorder returned no result."},
        {"", "The native recorder returned no result."},
    };
    for (const auto& c : cases) {
        auto value = parse_last_event(c.output);
        EXPECT_EQ(value ? value->dump() : value.error(), c.expected) << c.output;
    }
    // A string is passed on as it is, even an empty one; a number or a missing member gives the
    // general message.
    EXPECT_EQ(event_error({{"event", "error"}, {"error", "Nope."}}), "Nope.");
    EXPECT_EQ(event_error({{"event", "error"}, {"error", ""}}), "");
    EXPECT_EQ(event_error({{"event", "error"}, {"error", 3}}), "Screen capture failed.");
    EXPECT_EQ(event_error({{"event", "error"}}), "Screen capture failed.");
}

TEST(RecorderEvents, WaitSkipsOtherLinesAndConsumesThem) {
    Pipe pipe;
    auto lines = pipe.reader();
    // The wait has to get past plain text, another event, an array and an event whose value is a
    // number before it reaches the fifth line.
    pipe.write("hello\n{\"event\":\"selecting\"}\n[1,2]\n{\"event\":5}\n{\"event\":\"selected\",\"name\":\"Display 1\"}\n");
    pipe.write("{\"event\":\"ready\"}\n");
    auto selected = wait_for_event(lines, "selected", soon());
    ASSERT_TRUE(selected);
    // The caller gets the whole event, so members beside the event name remain readable.
    EXPECT_EQ((*selected)["name"], "Display 1");
    // The next wait starts after the selected line; nothing is buffered for it.
    auto ready = wait_for_event(lines, "ready", soon());
    ASSERT_TRUE(ready);
    // With the write end closed, the next wait meets the end of the pipe instead of its deadline
    // and must report failed, not timed_out.
    pipe.close_write();
    auto after_end = wait_for_event(lines, "finished", soon());
    ASSERT_FALSE(after_end);
    EXPECT_EQ(after_end.error().kind, WaitStop::Kind::failed);
    EXPECT_EQ(after_end.error().text,
              "The native recorder exited before the recording was ready. Check that Quorvelle can open the X "
              "display (DISPLAY).");
}

TEST(RecorderEvents, ErrorEventsEndTheWait) {
    struct Case {
        std::string line;
        std::string text;
    };
    const Case cases[] = {
        {R"({"event":"error","error":"Display gone."})", "Display gone."},
        {R"({"event":"error"})", "Screen capture failed."},
        {R"({"event":"error","error":""})", ""},
        // The error test comes before the name test.
        {R"({"event":"error","error":"x","name":"ready"})", "x"},
    };
    for (const auto& c : cases) {
        Pipe pipe;
        auto lines = pipe.reader();
        // The ready line right behind the error would satisfy the wait, so a wait that read past
        // the error would succeed and fail the test.
        pipe.write(c.line + "\n{\"event\":\"ready\"}\n");
        auto ready = wait_for_event(lines, "ready", soon());
        ASSERT_FALSE(ready) << c.line;
        EXPECT_EQ(ready.error().kind, WaitStop::Kind::failed);
        EXPECT_EQ(ready.error().text, c.text);
    }
}

TEST(RecorderEvents, TimeLimitAndCancellation) {
    Pipe pipe;
    auto lines = pipe.reader();
    pipe.write("{\"event\":\"sel");  // a line cut short never counts
    // The deadline passes while the line still lacks its second half and its newline.
    auto timed = wait_for_event(lines, "selected", soon(100));
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind, WaitStop::Kind::timed_out);

    auto [sender, receiver] = cancel_channel();
    // Fires 50 ms into a wait that could last 5 seconds, so the wait is normally already blocked
    // on the silent pipe and has to be woken by the cancellation.
    std::thread canceller([&sender] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sender.fire();
    });
    auto cancelled = wait_for_event(lines, "selected", soon(5000), &receiver);
    // The join comes before the assertions because a failing ASSERT leaves the test, and
    // destroying a thread that is still joinable ends the program.
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, WaitStop::Kind::cancelled);
    // Firing does not count as losing the receiver, which is still in scope here.
    EXPECT_FALSE(sender.receiver_gone());

    // A dropped sender cancels too, even when the awaited event is already buffered.
    auto channel = cancel_channel();
    // Completes the line begun above: the two writes together read {"event":"selected"}.
    pipe.write("ected\"}\n");
    { auto gone = std::move(channel.first); }
    auto dropped = wait_for_event(lines, "selected", soon(), &channel.second);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind, WaitStop::Kind::cancelled);
}

TEST(RecorderEvents, ReceiverGoneIsVisibleToTheSender) {
    auto [sender, receiver] = cancel_channel();
    EXPECT_FALSE(sender.receiver_gone());
    { auto dropped = std::move(receiver); }
    // Moving the receiver into the inner block destroyed it at the closing brace, while the sender
    // lives on.
    EXPECT_TRUE(sender.receiver_gone());
}

TEST(RecorderText, StartTimesAreRfc3339InUtc) {
    using namespace std::chrono;
    // Built from calendar parts as a UTC time point, so the machine's time zone has no influence
    // on the expected text.
    const auto base = sys_days{year{2026} / 12 / 13} + hours{16} + minutes{5} + seconds{9};
    struct Case {
        nanoseconds fraction;
        std::string text;
    };
    // The fraction is written with no digits, or with three, six or nine, whichever is the fewest
    // that loses nothing: 250 ms gives .250 and 1 microsecond gives .000001.
    const Case cases[] = {
        {nanoseconds{0}, "2026-12-13T16:05:09+00:00"},
        {milliseconds{250}, "2026-12-13T16:05:09.250+00:00"},
        {microseconds{1}, "2026-12-13T16:05:09.000001+00:00"},
        {nanoseconds{123456789}, "2026-12-13T16:05:09.123456789+00:00"},
    };
    for (const auto& c : cases) {
        // The cast goes to the system clock's own tick. The nine-digit row therefore needs a clock
        // that counts nanoseconds; a coarser one would drop digits here.
        EXPECT_EQ(rfc3339(time_point_cast<system_clock::duration>(base + c.fraction)), c.text);
    }
    auto path = new_take_path("/data/recordings");
    EXPECT_EQ(path.parent_path(), "/data/recordings");
    // The name holds changing parts, so just its shape is checked; regex_match must cover the
    // entire name, extension included.
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(Take-\d{8}-\d{6}-[0-9a-f]{8}\.mp4)")));
}

TEST(PreviewRules, RequestIdsAndReplies) {
    // Upper case, braces, the urn:uuid: prefix and missing hyphens are accepted on input, and all
    // four spellings come back in the same lower-case hyphenated form.
    EXPECT_EQ(preview::canonical_uuid("6F9619FF-8B86-D011-B42D-00CF4FC964FF"), "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
    EXPECT_EQ(preview::canonical_uuid("{6f9619ff-8b86-d011-b42d-00cf4fc964ff}"), "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
    EXPECT_EQ(preview::canonical_uuid("urn:uuid:6f9619ff-8b86-d011-b42d-00cf4fc964ff"),
              "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
    EXPECT_EQ(preview::canonical_uuid("6f9619ff8b86d011b42d00cf4fc964ff"), "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
    // After the empty and the plain text come an ID one digit short, one with an underscore in
    // place of a hyphen, and one with a letter that is not hexadecimal.
    for (const char* bad : {"", "request-1", "6f9619ff-8b86-d011-b42d-00cf4fc964f", "6f9619ff-8b86-d011-b42d_00cf4fc964ff",
                            "6g9619ff-8b86-d011-b42d-00cf4fc964ff"}) {
        EXPECT_FALSE(preview::canonical_uuid(bad)) << bad;
    }

    const std::string image = std::string(preview::jpeg_prefix) + "AAAA";
    struct Case {
        json reply;
        std::string error;  // empty when accepted
    };
    // Type and ID must match what was asked for, and the ID as a number: "8" is a mismatch. A null
    // image is a valid answer and needs no size. With an image, width and height must be whole
    // numbers above zero; 640 wide passes and 641 does not. The length limit counts the prefix
    // too, so 220000 characters in total pass and 220001 fail.
    const Case cases[] = {
        {{{"sourceType", "display"}, {"sourceId", 8}, {"image", image}, {"width", 640}, {"height", 400}}, ""},
        {{{"sourceType", "display"}, {"sourceId", 8}, {"image", nullptr}, {"reason", "Display asleep"}}, ""},
        {{{"sourceType", "display"}, {"sourceId", 7}, {"image", nullptr}}, "Mismatched source preview"},
        {{{"sourceType", "window"}, {"sourceId", 8}, {"image", nullptr}}, "Mismatched source preview"},
        {{{"sourceType", "display"}, {"sourceId", "8"}, {"image", nullptr}}, "Mismatched source preview"},
        {{{"sourceType", "display"}, {"sourceId", 8}, {"error", "No display."}}, "No display."},
        {{{"sourceType", "display"}, {"sourceId", 8}, {"image", image}, {"width", 641}, {"height", 400}},
         "Invalid source preview"},
        {{{"sourceType", "display"}, {"sourceId", 8}, {"image", image}, {"width", 10}, {"height", 0}},
         "Invalid source preview"},
        {{{"sourceType", "display"}, {"sourceId", 8}, {"image", image}, {"width", 10.5}, {"height", 10}},
         "Invalid source preview"},
        {{{"sourceType", "display"}, {"sourceId", 8}, {"image", "data:image/png;base64,AAAA"}, {"width", 1}, {"height", 1}},
         "Invalid source preview"},
        {{{"sourceType", "display"}, {"sourceId", 8}, {"image", image + std::string(220001 - image.size(), 'A')},
          {"width", 1}, {"height", 1}},
         "Invalid source preview"},
        {{{"sourceType", "display"}, {"sourceId", 8}, {"image", image + std::string(220000 - image.size(), 'A')},
          {"width", 1}, {"height", 1}},
         ""},
    };
    for (const auto& c : cases) {
        auto accepted = preview::accept_reply(c.reply, "display", 8);
        if (c.error.empty()) {
            ASSERT_TRUE(accepted) << accepted.error();
            // An accepted reply is handed back unchanged, the reason for a null image included.
            EXPECT_EQ(*accepted, c.reply);
        } else {
            // Shortened because a reply in this table can hold some 220000 characters of image.
            ASSERT_FALSE(accepted) << c.reply.dump().substr(0, 200);
            EXPECT_EQ(accepted.error(), c.error);
        }
    }
}

TEST(RecorderLookup, CandidatesInOrderAndTheFirstFileWins) {
    auto candidates = helper_candidates("/opt/recorder", "/app/MacOS");
    // Guards the indexing up to 4 below. The count is a minimum because the build's own location
    // may follow these five.
    ASSERT_GE(candidates.size(), 5u);
    EXPECT_EQ(candidates[0], "/opt/recorder");
    EXPECT_EQ(candidates[1], "/app/MacOS/quorvelle-capture");
    EXPECT_EQ(candidates[2], "/app/MacOS/../Resources/quorvelle-capture");
    EXPECT_EQ(candidates[3], "/app/MacOS/../Resources/native/bin/quorvelle-capture");
    EXPECT_EQ(candidates[4], "/app/MacOS/../Resources/_up_/native/bin/quorvelle-capture");
    // Without the variable or a known program folder only the build's own location is left.
    EXPECT_LE(helper_candidates(nullptr, {}).size(), 1u);

    // A named file that does not exist is skipped; a folder is not a program.
    auto found = first_existing({"/nonexistent/quorvelle-capture", "/tmp", "/bin/sh"});
    // The missing file and the existing folder stand ahead of /bin/sh, so the result shows that
    // both were passed over.
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, "/bin/sh");
    auto missing = first_existing({"/nonexistent/quorvelle-capture", "/tmp"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("The native recorder is missing. ")) << missing.error();
}
