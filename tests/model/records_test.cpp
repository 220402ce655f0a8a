/*
 * Pins down how the model's records get ids, compare and turn into text. Text is made along two
 * routes: to_json builds a JSON value that json::write prints, while to_json_text goes straight
 * from the records. The tests hold the routes against each other and against a literal answer, so
 * a slip in one shows as a difference and a slip shared by both still misses the literal. Writes
 * that reuse kept texts, for answers and for project files, are compared with fresh writes of the
 * same state.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/write.h"
#include "model/project.h"
#include "model/valid_project.h"

using namespace quorvelle;

TEST(ModelId, IsLowercaseVersion4Uuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = model::id();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t p = 0; p < id.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23) {
                EXPECT_EQ(id[p], '-') << id;
            } else {
                EXPECT_TRUE((id[p] >= '0' && id[p] <= '9') || (id[p] >= 'a' && id[p] <= 'f')) << id;
            }
        }
        // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth,
        // whose two top bits are fixed at 10, which leaves 8, 9, a or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        // insert reports false in second when the id is already in the set, so one repeat among
        // the 200 fails the test.
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    }
}

TEST(ModelDefaults, NewProjectsDifferOnlyInId) {
    auto a = model::Project::make_default();
    auto b = model::Project::make_default();
    EXPECT_NE(a.id, b.id);
    // Once the id is copied over, comparing the whole records proves that no other field varies
    // from one new project to the next.
    b.id = a.id;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.name, "Untitled recording");
    EXPECT_EQ(a.schema_version, 5u);
    EXPECT_EQ(a.revision, 0u);
    EXPECT_EQ(a.style, model::Style::make_default());
    EXPECT_EQ(a.style.background, "dusk");
    EXPECT_EQ(a.style.padding, 7);
    EXPECT_EQ(a.style.cursor_scale, 1.5);
    EXPECT_EQ(a.caption_style.background, "#111318");
    EXPECT_EQ(a.caption_style.background_opacity, 0.78);
}

TEST(ModelEquality, ComparesValuesNotIdentity) {
    model::Source left;
    left.id = "s";
    left.cursor = model::make_cursor({{0, 0.5, 0.5, false}, {1, 0.25, 0.75, true}});
    model::Source right = left;
    right.cursor = model::make_cursor({{0, 0.5, 0.5, false}, {1, 0.25, 0.75, true}});
    // The cursor member is a pointer, so comparing it directly tells two separately built tracks
    // apart; comparing the sources looks at the samples behind it.
    EXPECT_NE(left.cursor, right.cursor);
    EXPECT_EQ(left, right);
    // Only the click flag of the second sample differs, so equality has to reach into each sample
    // and not stop at the count or the positions.
    right.cursor = model::make_cursor({{0, 0.5, 0.5, false}, {1, 0.25, 0.75, false}});
    EXPECT_NE(left, right);

    // Negative zero equals zero; NaN equals nothing, not even itself.
    model::Zoom zoom;
    model::Zoom negative = zoom;
    negative.start = -0.0;
    EXPECT_EQ(zoom, negative);
    zoom.scale = std::nan("");
    // Comparing an object with itself rules out a shortcut by address. It also means that equality
    // can't be used to show that a record holding NaN is unchanged.
    EXPECT_NE(zoom, zoom);

    auto project = model::Project::make_default();
    auto other = project;
    other.style.aspect_ratio = "1:1";
    EXPECT_NE(project, other);
}

TEST(ModelEquality, CopiesShareTheCursorTrack) {
    auto project = model::Project::make_default();
    model::Source source;
    source.cursor = model::make_cursor({{0, 0, 0, false}});
    project.sources.push_back(source);
    auto copy = project;
    // Copying a project copies the pointer and not the samples, which keeps copies cheap. A track
    // must therefore not be edited in place: build a new one with make_cursor, or the other copies
    // change too.
    EXPECT_EQ(copy.sources[0].cursor.get(), project.sources[0].cursor.get());
}

TEST(ModelJsonValue, StateKeysAreSortedAndAbsentValuesFollowTheRules) {
    model::State state;
    state.project = model::Project::make_default();
    model::Source source;
    // Absent values follow two rules. An unset microphone or project path is written as null,
    // while an unset thumbnail or linkedClipId leaves its key out altogether.
    source.recording = model::RecordingTracks{std::nullopt, "cam"};
    state.project.sources.push_back(source);
    model::AudioClip audio;
    state.project.audio_clips.push_back(audio);
    nlohmann::json value = model::to_json(state);
    std::vector<std::string> keys;
    // nlohmann::json keeps object members in a sorted map by default, so walking them gives the
    // keys in alphabetical order, whatever order the fields were added in.
    for (auto& [key, member] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"canRedo", "canUndo", "captionCues", "project", "projectPath"}));
    EXPECT_TRUE(value["projectPath"].is_null());
    const auto& written = value["project"]["sources"][0];
    EXPECT_FALSE(written.contains("thumbnail"));
    EXPECT_TRUE(written["recording"]["microphone"].is_null());
    EXPECT_EQ(written["recording"]["webcam"], "cam");
    // The number's type decides its text: an unsigned width prints as 1080, a floating padding of
    // 7 as 7.0.
    EXPECT_TRUE(written["width"].is_number_unsigned());
    EXPECT_TRUE(value["project"]["style"]["padding"].is_number_float());
    EXPECT_FALSE(value["project"]["audioClips"][0].contains("linkedClipId"));
    EXPECT_TRUE(value["project"]["audioClips"][0]["captions"].is_array());
    model::Zoom zoom;
    // JSON has no notation for infinity, so the value itself already holds null before anything is
    // printed.
    zoom.x = INFINITY;
    EXPECT_TRUE(model::to_json(zoom)["x"].is_null());
}

// The answer text is written straight from the records; it must be the very bytes of the
// JSON value written by json::write, whatever the records hold.
TEST(ModelJsonText, MatchesTheWrittenJsonValue) {
    // A function and not a shared object, so that each case changes a fresh state and nothing
    // leaks into the next one.
    auto rich = [] {
        model::State state;
        state.project = quorvelle::testing::valid_project();
        model::Project& project = state.project;
        project.name = "Démo \"cut\" \\ ✓";
        // The largest 64-bit unsigned value; passing it through a double would round it up to
        // 18446744073709551616.
        project.revision = 18446744073709551615u;
        project.sources[0].thumbnail = "/thumbs/screen.jpg";
        project.sources[0].recording->webcam = "cam";
        project.clips[0].gap_before = -0.0;
        // Mixes characters that JSON must escape (tab, bell) with DEL, which it need not, and with
        // the bytes ff and fe, which never occur in valid UTF-8. Both routes have to treat the
        // broken bytes alike.
        project.clips[0].name = std::string("tab\there, bell\x07, bad \xff\xfe byte, DEL \x7f");
        project.clips[0].webcam.size = 0.123456789012345678;
        project.audio_clips[0].captions[0].words = {{1, 1.5, "Hello"}, {1.5, 3, " there"}};
        // Very small and very large numbers, here 1e-7 and 1e16 below, are where a printer may
        // switch to an exponent, so both routes must switch at the same point.
        project.audio_clips[0].volume = 1e-7;
        project.zooms[0].x = 1e16;
        project.style.cursor_scale = 123456789012345.0;
        // The next double above 20. It takes 17 significant digits, and a printer that used fewer
        // would give 20.0.
        project.caption_style.size = 20.000000000000004;
        state.caption_cues = {{"narration", "cue-1", 3, 5, "Hello there"}, {"a\nb", "", -2.5e-7, 0, ""}};
        state.can_undo = true;
        state.project_path = "/home/user/Demo ✓.quorvelle";
        return state;
    };
    struct Case {
        const char* name;
        std::function<void(model::State&)> change;
    };
    const Case cases[] = {
        {"valid project with every kind of record", [](model::State&) {}},
        {"empty project, no path", [](model::State& s) { s = model::State{}; }},
        {"numbers that are not finite", [](model::State& s) {
             // Non-finite numbers are placed at several depths, down to a cursor sample, since
             // each level is written by its own step of the direct route.
             s.project.clips[0].in = NAN;
             s.project.sources[0].duration = INFINITY;
             s.project.sources[0].cursor = model::make_cursor({{-INFINITY, 0, NAN, true}});
             s.caption_cues[0].end = NAN;
             s.project.caption_style.background_opacity = -INFINITY;
         }},
        {"absent optional values", [](model::State& s) {
             // Resetting the whole recording differs from the next case, where a recording exists
             // but both of its members are unset.
             s.project.sources[0].recording.reset();
             s.project.sources[0].thumbnail.reset();
             s.project.audio_clips[1].linked_clip_id.reset();
             s.project_path.reset();
         }},
        {"recording without companions", [](model::State& s) {
             s.project.sources[0].recording = model::RecordingTracks{};
         }},
        {"audio source kind and empty texts", [](model::State& s) {
             s.project.sources[1].kind = model::MediaKind::audio;
             s.project.name.clear();
             // An empty text is still a value and must not be handled like an absent one.
             s.project.clips[0].id.clear();
         }},
    };
    for (const Case& c : cases) {
        model::State state = rich();
        c.change(state);
        EXPECT_EQ(model::to_json_text(state), json::write(model::to_json(state))) << c.name;
    }
}

// Both the JSON values and the answer text are walked from the field tables; these are the
// bytes clients read, written out once, so that a change to a table that alters an answer
// fails here rather than passing unnoticed through both.
TEST(ModelJsonValue, WritesTheAnswerBytesClientsRead) {
    model::State state;
    model::Project& p = state.project;
    p.id = "p";
    p.name = "Demo";
    p.revision = 7;
    model::Source screen;
    screen.id = "screen";
    screen.name = "Screen";
    screen.path = "/m/screen.mp4";
    screen.duration = 20;
    screen.width = 1920;
    screen.height = 1080;
    screen.fps = 30;
    screen.has_audio = true;
    // Here the recording is present without a webcam, so the answer shows "webcam":null; mic has
    // no recording, and its object has no such key.
    screen.recording = model::RecordingTracks{.microphone = "mic", .webcam = std::nullopt};
    screen.cursor = model::make_cursor({{0.5, 0.25, 1, true}});
    screen.thumbnail = "/t/screen.jpg";
    model::Source mic;
    mic.kind = model::MediaKind::audio;
    mic.id = "mic";
    mic.name = "Mic";
    mic.path = "/m/mic.wav";
    mic.duration = 20;
    mic.width = 1;
    mic.height = 1;
    mic.fps = 1;
    mic.has_audio = true;
    p.sources = {screen, mic};
    model::Clip clip;
    clip.id = "c";
    clip.source_id = "screen";
    clip.name = "C";
    clip.in = 1;
    clip.out = 4.5;
    clip.gap_before = 0.25;
    p.clips = {clip};
    model::AudioClip own;
    own.id = "a";
    own.source_id = "screen";
    own.name = "Screen";
    own.in = 1;
    own.out = 4.5;
    own.linked_clip_id = "c";
    own.captions = {model::Cue{"q", 1, 2, "Hi", {{1, 1.5, "Hi"}}}};
    // in, speed and the link stay untouched, so the answer shows the defaults 0.0 and 1.0 and no
    // linkedClipId key.
    model::AudioClip loose;
    loose.id = "b";
    loose.source_id = "mic";
    loose.name = "Mic";
    loose.start = 2;
    loose.out = 1;
    loose.volume = 0.5;
    p.audio_clips = {own, loose};
    model::Zoom zoom;
    zoom.id = "z";
    zoom.start = 1;
    zoom.end = 2;
    zoom.scale = 2;
    // NaN comes out as "x":null, next to y, which keeps its default of 0.5.
    zoom.x = NAN;
    zoom.follow = true;
    p.zooms = {zoom};
    // Filled in by hand with times 0 to 1, unlike the caption's 1 to 2: the writer takes the
    // resolved cues as they stand and doesn't work them out from the audio clips.
    state.caption_cues = {{"a", "q", 0, 1, "Hi"}};
    state.can_undo = true;

    // Compared byte for byte, so key order, the .0 on whole floating numbers and the lack of
    // spaces all count. Integer fields such as revision 7 and height 1080 carry no decimal point.
    const std::string answer =
        R"({"canRedo":false,"canUndo":true,"captionCues":[{"audioId":"a","end":1.0,"id":"q","start":0.0,"text":"Hi"}],)"
        R"("project":{"audioClips":[{"captions":[{"end":2.0,"id":"q","start":1.0,"text":"Hi","words":)"
        R"([{"end":1.5,"start":1.0,"text":"Hi"}]}],"id":"a","in":1.0,"linkedClipId":"c","name":"Screen","out":4.5,)"
        R"("sourceId":"screen","speed":1.0,"start":0.0,"volume":1.0},{"captions":[],"id":"b","in":0.0,"name":"Mic",)"
        R"("out":1.0,"sourceId":"mic","speed":1.0,"start":2.0,"volume":0.5}],"captionStyle":{"background":"#111318",)"
        R"("backgroundOpacity":0.78,"color":"#ffffff","position":"bottom","size":36.0,"visible":true},"clips":)"
        R"([{"audio":true,"gapBefore":0.25,"id":"c","in":1.0,"name":"C","out":4.5,"sourceId":"screen","speed":1.0,)"
        R"("webcam":{"mirror":true,"roundness":1.0,"size":0.25,"visible":true,"x":1.0,"y":1.0}}],"id":"p",)"
        R"("name":"Demo","revision":7,"schemaVersion":5,"sources":[{"cursor":[{"click":true,"t":0.5,"x":0.25,"y":1.0}],)"
        R"("duration":20.0,"fps":30.0,"hasAudio":true,"height":1080,"id":"screen","kind":"video","name":"Screen",)"
        R"("path":"/m/screen.mp4","recording":{"microphone":"mic","webcam":null},"thumbnail":"/t/screen.jpg",)"
        R"("width":1920},{"cursor":[],"duration":20.0,"fps":1.0,"hasAudio":true,"height":1,"id":"mic","kind":"audio",)"
        R"("name":"Mic","path":"/m/mic.wav","width":1}],"style":{"aspectRatio":"16:9","background":"dusk",)"
        R"("cursorScale":1.5,"padding":7.0,"radius":16.0,"shadow":40.0},"zooms":[{"end":2.0,"follow":true,"id":"z",)"
        R"("scale":2.0,"start":1.0,"x":null,"y":0.5}]},"projectPath":null})";

    struct Case {
        const char* name;
        nlohmann::json value;
        std::string text;
    };
    // The values are built right here, so the state, mic and own must be complete by this line; a
    // later change to them would not reach the table.
    const Case cases[] = {
        {"client view", model::to_json(state), answer},
        {"media kind", model::to_json(model::MediaKind::audio), R"("audio")"},
        {"source without optional values", model::to_json(mic),
         R"({"cursor":[],"duration":20.0,"fps":1.0,"hasAudio":true,"height":1,"id":"mic","kind":"audio",)"
         R"("name":"Mic","path":"/m/mic.wav","width":1})"},
        {"cue list", model::to_json(own.captions),
         R"([{"end":2.0,"id":"q","start":1.0,"text":"Hi","words":[{"end":1.5,"start":1.0,"text":"Hi"}]}])"},
        {"no resolved cues", model::to_json(std::vector<model::ResolvedCue>{}), "[]"},
        {"default caption style", model::to_json(model::CaptionStyle{}),
         R"({"background":"#111318","backgroundOpacity":0.78,"color":"#ffffff","position":"bottom",)"
         R"("size":36.0,"visible":true})"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::write(c.value), c.text) << c.name;
    // Checks the direct route against the same literal, since the loop above covers only values
    // printed by json::write.
    EXPECT_EQ(model::to_json_text(state), answer);
}

// Writing with the texts kept from earlier writes gives the very bytes of a fresh write,
// revision after revision, whatever changed, moved, appeared or went away in between.
TEST(ModelKeptTexts, WriteTheSameBytesAsAFreshWrite) {
    model::State state;
    state.project = quorvelle::testing::valid_project();
    model::Project& project = state.project;
    // The steps below index clips up to 5, also after one has been removed, so the list needs
    // these extra ones.
    for (int i = 0; i < 6; ++i) {
        project.clips.push_back(quorvelle::testing::make_clip("more-" + std::to_string(i), "screen", i, i + 1.5));
    }
    project.zooms.push_back(project.zooms[0]);
    // A zoom with a different id makes the later reversal a real change; two identical zooms would
    // read the same in either order.
    project.zooms.back().id = "zoom-2";
    project.sources[0].cursor = model::make_cursor({{0, 0.5, 0.5, false}, {1, 0.25, 0.75, true}});

    struct Step {
        const char* name;
        std::function<void(model::State&)> change;
    };
    // Stays valid when a late step assigns a whole new project, because the assignment replaces
    // the contents of state.project and not the object.
    auto& p = project;
    // The order is part of the test: the steps change one state in turn, and the first merely
    // fills the empty stores. Some aim at ways of spotting a change. Since -0.0 equals 0.0, plain
    // equality would miss that step, and NaN never equals itself, so equality would never find its
    // text again. Two clips with one id show that an id alone can't select a kept text.
    const Step steps[] = {
        {"nothing changed", [](model::State&) {}},
        {"one clip's speed", [&](model::State&) { p.clips[2].speed = 2; }},
        {"zero becomes negative zero", [&](model::State&) { p.clips[3].gap_before = -0.0; }},
        {"and back", [&](model::State&) { p.clips[3].gap_before = 0.0; }},
        {"a number that is not finite, twice", [&](model::State&) { p.clips[4].in = NAN; }},
        {"a clip inserted in the middle", [&](model::State&) {
             // Shifts the clips behind it by one place, so a text kept by position alone would now
             // belong to a neighbour.
             p.clips.insert(p.clips.begin() + 2, quorvelle::testing::make_clip("split", "screen", 0, 0.5));
         }},
        {"a clip removed", [&](model::State&) { p.clips.erase(p.clips.begin() + 1); }},
        {"two clips swapped", [&](model::State&) { std::swap(p.clips[0], p.clips[5]); }},
        {"two clips with one id", [&](model::State&) { p.clips[1].id = p.clips[2].id; }},
        {"a clip keeps its id but changes its name", [&](model::State&) { p.clips[1].name = "renamed \"x\""; }},
        {"a caption word", [&](model::State&) {
             // An audio clip may have no captions, and captions[0] on an empty list would be
             // undefined, hence the check.
             for (auto& audio : p.audio_clips) {
                 if (!audio.captions.empty()) audio.captions[0].words = {{0, 1, "word"}};
             }
         }},
        {"an equal cursor track in a new list", [&](model::State&) {
             // Same samples at a new address: the kept text may be reused or rebuilt, but the
             // bytes must not differ.
             p.sources[0].cursor = model::make_cursor(std::vector<model::CursorPoint>(*p.sources[0].cursor));
         }},
        {"a changed cursor track", [&](model::State&) {
             // auto copies the samples out of the shared track, so the old track stays as it was.
             // Index 1 exists because the setup gave this source two samples.
             auto samples = *p.sources[0].cursor;
             samples[1].click = false;
             p.sources[0].cursor = model::make_cursor(std::move(samples));
         }},
        {"a thumbnail and a linked clip gone", [&](model::State&) {
             p.sources[0].thumbnail.reset();
             p.audio_clips[0].linked_clip_id.reset();
         }},
        {"zooms reversed", [&](model::State&) { std::reverse(p.zooms.begin(), p.zooms.end()); }},
        {"every list emptied", [&](model::State&) {
             // With the lists empty, texts kept for the removed records must not show up, nor may
             // they disturb the refill in the next step.
             p.clips.clear();
             p.audio_clips.clear();
             p.zooms.clear();
         }},
        {"and filled again", [&](model::State& s) { s.project = quorvelle::testing::valid_project(); }},
        {"another project", [&](model::State& s) { s.project = model::Project::make_default(); }},
    };
    // One store for each kind of text, both living through the whole loop, so that texts from one
    // step are on hand in the next.
    model::WrittenRecords file_texts;
    model::WrittenRecords answer_texts;
    for (const Step& step : steps) {
        step.change(state);
        // The call without a store writes from scratch and serves as the reference. This first
        // comparison after a change catches a text that was kept although its record had changed.
        EXPECT_EQ(model::encode_file(state.project, file_texts), model::encode_file(state.project)) << step.name;
        EXPECT_EQ(model::to_json_text(state, answer_texts), model::to_json_text(state)) << step.name;
        // Once more unchanged: everything now comes from the kept texts.
        EXPECT_EQ(model::encode_file(state.project, file_texts), model::encode_file(state.project)) << step.name;
        EXPECT_EQ(model::to_json_text(state, answer_texts), model::to_json_text(state)) << step.name;
    }
}
