/*
 * Checks how messages become JSON lines and how start lines, stop lines and command words are
 * read, by direct calls inside the test process. Start cases wrap a text as a line, pass it to
 * read_start_line and flatten the decision into a short string for comparison. The emit and
 * LineReader tests run over real pipes. The output descriptor is shared state that outlives a
 * test, so the test that redirects it has to put descriptor 1 back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "command_line.h"
#include "protocol.h"

using namespace quorvelle::capture;

TEST(Emit, SortsKeysEscapesSlashesAndReplacesInvalidUtf8) {
    nlohmann::json object = {{"path", "/tmp/a b/Take.mp4"}, {"event", "ready"}, {"nested", {{"z", 1}, {"a", true}}}};
    EXPECT_EQ(encode_line(object),
              R"({"event":"ready","nested":{"a":true,"z":1},"path":"\/tmp\/a b\/Take.mp4"})");
    // A title with a stray byte keeps its line, with U+FFFD in place of the byte.
    EXPECT_EQ(encode_line({{"title", std::string("a\xff" "b")}}), "{\"title\":\"a\xef\xbf\xbd" "b\"}");
    // Parsing turns \/ back into a plain slash, so the escaping never changes the path a reader
    // gets.
    auto back = nlohmann::json::parse(encode_line({{"path", "/x/y"}}));
    EXPECT_EQ(back["path"], "/x/y");
}

TEST(Emit, WritesWholeLinesToTheOutput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    set_output_descriptor(fds[1]);
    emit({{"authorized", true}});
    emit({{"event", "error"}, {"error", "x"}});
    // Restored before the pipe closes, so that a later emit doesn't write to a closed descriptor.
    set_output_descriptor(1);
    close(fds[1]);
    char buffer[256];
    // Both lines already sit in the pipe, so one read returns them together.
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    close(fds[0]);
    EXPECT_EQ(std::string(buffer, n), "{\"authorized\":true}\n{\"error\":\"x\",\"event\":\"error\"}\n");
}

// One input with its expected result in compact form: "start:30,1,-,X" means 30 fps, system audio
// on, no microphone and webcam X.
struct StartCase {
    const char* line;  // nullptr: end of input
    const char* outcome;  // "end", "error:<sentence prefix>" or "start:<fps>,<audio>,<mic>,<cam>"
};

TEST(StartLine, DecidesAsTheProtocolSays) {
    // A wrong type or a fraction falls back to the default, so "30" and 30.5 both give 60, while a
    // whole number that isn't offered, such as 45, is an error. 30.0 counts as 30. An array ends
    // the session quietly, but a bare number or string is an error.
    const StartCase cases[] = {
        {nullptr, "end"},
        {R"({"action":"start"})", "start:60,0,-,-"},
        {R"({"action":"start","fps":30,"systemAudio":true,"microphoneId":null,"webcamId":"X"})", "start:30,1,-,X"},
        {R"({"action":"start","fps":30.0,"microphoneId":"M"})", "start:30,0,M,-"},
        {R"({"action":"start","fps":"30"})", "start:60,0,-,-"},
        {R"({"action":"start","fps":45})", "error:Invalid frame rate."},
        {R"({"action":"start","fps":-60})", "error:Invalid frame rate."},
        {R"({"action":"start","fps":30.5})", "start:60,0,-,-"},
        {R"({"action":"start","systemAudio":"yes"})", "start:60,0,-,-"},
        {R"({"action":"cancel"})", "end"},
        {R"({"fps":30})", "end"},
        {"[1,2]", "end"},
        {"stop", "error:The start line is not valid JSON"},
        {R"({"action":"start","fps":1e400})", "error:The start line is not valid JSON (a number is out of range)."},
        {"", "error:The start line is not valid JSON"},
        {"42", "error:The start line is not a JSON object"},
        {"\"start\"", "error:The start line is not a JSON object"},
    };
    for (const auto& c : cases) {
        std::optional<LineReader::Line> line;
        if (c.line) line = LineReader::Line{c.line, false};
        auto decision = read_start_line(line);
        std::string got;
        if (!decision) {
            got = "error:" + decision.error();
        } else if (decision->kind == StartDecision::Kind::end) {
            got = "end";
        } else {
            const auto& r = decision->request;
            got = "start:" + std::to_string(r.fps) + "," + (r.system_audio ? "1" : "0") + "," +
                  r.microphone.value_or("-") + "," + r.webcam.value_or("-");
        }
        // Compared as a prefix, so an error case can leave out the parser detail that follows the
        // sentence.
        EXPECT_TRUE(got.starts_with(c.outcome)) << (c.line ? c.line : "<eof>") << " gave " << got;
    }
}

TEST(StopLine, OnlyTheWordStopWithBlanksAroundIt) {
    for (const char* yes : {"stop", " stop ", "stop\r", "\tstop\r\n"}) EXPECT_TRUE(is_stop_line(yes)) << yes;
    for (const char* no : {"STOP", "stopped", "", "st op", "stop now"}) EXPECT_FALSE(is_stop_line(no)) << no;
}

TEST(LineReader, SplitsLinesDropsLineEndsAndCapsLongLines) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string input = "first\r\nsecond\n" + std::string(70000, 'x') + "\nstop\nlast";
    // The input is about 70,000 bytes, more than a Linux pipe holds by default (65,536), so
    // writing it all before the first read would block forever.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < input.size()) done += write(fds[1], input.data() + done, input.size() - done);
        // Gives the reader its end of input; without it the last calls to next would wait forever.
        close(fds[1]);
    });
    LineReader reader(fds[0]);
    EXPECT_EQ(reader.next()->text, "first");
    EXPECT_EQ(reader.next()->text, "second");
    auto big = reader.next();
    EXPECT_TRUE(big->too_long);
    EXPECT_EQ(big->text.size(), max_input_line);
    // The rest of the overlong line is discarded, not returned as another line.
    EXPECT_EQ(reader.next()->text, "stop");
    // The final line counts even without a line end.
    EXPECT_EQ(reader.next()->text, "last");
    EXPECT_FALSE(reader.next());
    writer.join();
    close(fds[0]);
}

TEST(CommandLine, ParsesNumbersAndTheRecordingRequest) {
    EXPECT_EQ(parse_u32("+42"), 42u);
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    // One above the 32-bit maximum is refused, not wrapped to 0.
    EXPECT_FALSE(parse_u32("4294967296"));
    EXPECT_FALSE(parse_u32("-1"));
    EXPECT_FALSE(parse_u32("12a"));
    EXPECT_FALSE(parse_u32("default"));
    EXPECT_FALSE(parse_u32(""));
    EXPECT_EQ(parse_i64("-30"), -30);
    EXPECT_FALSE(parse_i64("9223372036854775808"));

    auto minimal = parse_recording_request({"record", "/x/Take.mp4"});
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->source_type, "picker");
    EXPECT_FALSE(minimal->source_id);
    EXPECT_EQ(minimal->fps, 60);
    EXPECT_FALSE(minimal->audio);

    // "default" leaves the source id empty, "off" leaves the microphone empty, and the surplus
    // last word does no harm.
    auto full = parse_recording_request({"record", "/x", "display", "default", "30", "audio", "off", "cam1", "more"});
    EXPECT_EQ(full->source_type, "display");
    EXPECT_FALSE(full->source_id);
    EXPECT_EQ(full->fps, 30);
    EXPECT_TRUE(full->audio);
    EXPECT_FALSE(full->microphone);
    EXPECT_EQ(full->webcam, "cam1");

    auto odd_fps = parse_recording_request({"record", "/x", "window", "7", "fast"});
    EXPECT_EQ(odd_fps->fps, 60);
    EXPECT_EQ(odd_fps->source_id, 7u);
    // An empty result means the request is accepted.
    EXPECT_FALSE(check_recording_request(*odd_fps));
    auto bad = *odd_fps;
    bad.fps = 45;
    EXPECT_EQ(check_recording_request(bad), std::string(mode_sentence));
    // Back to a valid rate, so only the source type can cause the next refusal.
    bad.fps = 30;
    bad.source_type = "screen";
    EXPECT_EQ(check_recording_request(bad), std::string(mode_sentence));
    EXPECT_FALSE(parse_recording_request({"record"}));
}

TEST(CommandLine, RecognisesOwnApplications) {
    // A shared prefix isn't enough: "desktops" is refused although "desktop" and "desktopqa"
    // match.
    const std::pair<const char*, bool> cases[] = {
        {"app.quorvelle.desktop", true},   {"app.quorvelle.desktopqa", true}, {"app.quorvelle.qa", true},
        {"app.quorvelle.capture", false},  {"app.quorvelle.desktops", false}, {"com.other.qa", false},
        {"app.quorvelle.", false},
    };
    for (auto [id, own] : cases) EXPECT_EQ(is_quorvelle_application(id), own) << id;
}
