/*
 * Checks how edits read their JSON parameters, how a method name finds its row in the edit table,
 * and whether the limits in that table match what the edits accept. The reader tests call the
 * helpers directly and compare values or failure sentences. The routing tests go through
 * find_edit, is_edit and apply_edit, which have to agree on each name tried. The last test walks
 * the table and probes each limit by running real edits followed by project validation, so a
 * changed limit and a changed check must move together.
 */
#include "engine/params.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/edit.h"
#include "engine/fixture.h"
#include "captions/raster/font.h"
#include "model/linked_audio.h"

namespace quorvelle::engine {
namespace {

using nlohmann::json;

struct NumberCase {
    json params;
    // Holds either the number or the failure, so one comparison covers both outcomes.
    Result<double> expected;
};

TEST(EditParams, NumberReadsOnlyFiniteJsonNumbers) {
    const std::string failure = "at must be a finite number";
    // Signed, unsigned and floating JSON numbers are all read. The largest unsigned 64-bit value
    // has no exact double and rounds to 2^64, as does the literal it is compared with. Infinity
    // and NaN cannot be written in JSON text, but a json value built in code can hold them.
    // Parameters that are not an object at all give the same sentence as a missing key.
    const NumberCase cases[] = {
        {{{"at", 2}}, 2.0},
        {{{"at", 2.0}}, 2.0},
        {{{"at", -3}}, -3.0},
        {{{"at", 18446744073709551615ull}}, 18446744073709551615.0},
        {{{"at", "2"}}, fail(failure)},
        {{{"at", nullptr}}, fail(failure)},
        {{{"at", true}}, fail(failure)},
        {{{"at", json::array({1})}}, fail(failure)},
        {{{"at", json::object()}}, fail(failure)},
        {{{"at", std::numeric_limits<double>::infinity()}}, fail(failure)},
        {{{"at", std::nan("")}}, fail(failure)},
        {json::object(), fail(failure)},
        {json(nullptr), fail(failure)},
        {json::array({1, 2}), fail(failure)},
    };
    for (const auto& c : cases) EXPECT_EQ(number(c.params, "at"), c.expected) << c.params;
}

TEST(EditParams, OptionalNumberTakesTheDefaultOnlyWhenTheKeyIsAbsent) {
    // Null or an array in place of the parameters has no keys, so it counts as absent and gives
    // the default. A key that is present with null is an error instead.
    EXPECT_EQ(optional_number(json::object(), "scale", 1.5), 1.5);
    EXPECT_EQ(optional_number(json(nullptr), "scale", 1.5), 1.5);
    EXPECT_EQ(optional_number(json::array(), "scale", 1.5), 1.5);
    EXPECT_EQ(optional_number({{"scale", 3}}, "scale", 1.5), 3.0);
    EXPECT_EQ(optional_number({{"scale", nullptr}}, "scale", 1.5),
              Result<double>(fail("scale must be a finite number")));
}

TEST(EditParams, StringAndBooleanReaders) {
    // The reader returns text as it stands, empty or padded. Trimming is left to the edit that
    // wants it, as project.rename does.
    EXPECT_EQ(string({{"name", ""}}, "name"), std::string());
    EXPECT_EQ(string({{"name", "  x "}}, "name"), std::string("  x "));
    EXPECT_EQ(string({{"name", 1}}, "name"), Result<std::string>(fail("name must be text")));
    EXPECT_EQ(string(json::object(), "name"), Result<std::string>(fail("name must be text")));

    EXPECT_EQ(boolean(json::object(), "ripple", true), true);
    EXPECT_EQ(boolean({{"ripple", false}}, "ripple", true), false);
    EXPECT_EQ(boolean({{"ripple", nullptr}}, "ripple", true),
              Result<bool>(fail("ripple must be boolean")));
    // Numbers are not converted: 1 is refused rather than taken as true.
    EXPECT_EQ(boolean({{"ripple", 1}}, "ripple", true),
              Result<bool>(fail("ripple must be boolean")));
}

TEST(EditParams, ClipIdsKeepOrderAndRepetitions) {
    using Ids = Result<std::vector<std::string>>;
    // The second "b" must survive, as the reader neither sorts nor removes duplicates.
    EXPECT_EQ(clip_ids({{"clipIds", {"b", "a", "b"}}}),
              Ids(std::vector<std::string>{"b", "a", "b"}));
    // An empty selection has its own sentence, distinct from a missing or mistyped list.
    EXPECT_EQ(clip_ids({{"clipIds", json::array()}}), Ids(fail("Select at least one clip")));
    EXPECT_EQ(clip_ids({{"clipIds", "a"}}), Ids(fail("clipIds must be an array")));
    EXPECT_EQ(clip_ids(json::object()), Ids(fail("clipIds must be an array")));
    // One element of the wrong type refuses the whole list, and the valid "a" is not returned.
    EXPECT_EQ(clip_ids({{"clipIds", json::array({"a", 1})}}),
              Ids(fail("clipIds must contain strings")));
}

TEST(EditParams, ClipIndexFindsTheFirstClipWithTheId) {
    auto project = testing::project_with({{}, {}, {}});
    // Clips 1 and 2 now share the id c1, so the expected index 1 shows that the search stops at
    // the first match.
    project.clips[2].id = "c1";
    using Index = Result<std::size_t>;
    EXPECT_EQ(clip_index(project.clips, {{"clipId", "c1"}}), Index(1));
    EXPECT_EQ(clip_index(project.clips, {{"clipId", "nope"}}),
              Index(fail("Clip nope does not exist")));
    EXPECT_EQ(clip_index(project.clips, {{"clipId", 3}}), Index(fail("clipId must be text")));
}

TEST(EditParams, DecimalFormIsShortestWithoutExponent) {
    // The text has just enough digits to read back as the same double: 3.0 loses its fraction,
    // while 0.1 + 0.2 needs 17 digits to differ from 0.3. Very large and very small values are
    // written out in full.
    const std::pair<double, const char*> cases[] = {
        {3.0, "3"}, {0.25, "0.25"}, {-1.5, "-1.5"}, {10.001, "10.001"},
        {1e20, "100000000000000000000"}, {0.0000001, "0.0000001"}, {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(decimal(value), text);
}

TEST(EditRouting, KnowsExactlyTheMethodsOfTheEditTable) {
    // Methods the command API has served from the start: each must stay an edit.
    const char* edits[] = {
        "timeline.split", "timeline.trim", "timeline.move", "timeline.speed",
        "timeline.insert", "timeline.delete", "timeline.duplicate", "timeline.cut",
        "timeline.cut_ranges", "timeline.audio", "zoom.add", "zoom.auto", "zoom.update",
        "zoom.delete", "style.update", "webcam.update", "project.rename", "audio.add",
        "audio.split", "audio.update", "audio.delete", "audio.detach", "audio.cut_ranges",
        "captions.add", "captions.update", "captions.delete", "captions.replace",
        "captions.style", "captions.clear"};
    for (const char* method : edits) EXPECT_TRUE(is_edit(method)) << method;
    // The published list is the table's names in its order, each name once; the API
    // reference test holds the same names against docs/api.md.
    std::vector<std::string_view> rows;
    for (const auto& edit : edit_table()) {
        EXPECT_TRUE(is_edit(edit.method)) << edit.method;
        // Comparing addresses demands the table's own row, not a copy of it, and also fails if an
        // earlier row has the same name.
        EXPECT_EQ(find_edit(edit.method), &edit) << edit.method;
        rows.push_back(edit.method);
    }
    EXPECT_EQ(std::vector<std::string_view>(edit_methods().begin(), edit_methods().end()), rows);
    // A set drops repeated names, so equal sizes mean there were none.
    EXPECT_EQ(std::set<std::string_view>(rows.begin(), rows.end()).size(), rows.size());
    // Matching is exact: a capital letter, a trailing space or an empty name is not an edit, and
    // neither are commands that only look related.
    for (const char* method : {"Timeline.split", "timeline.split ", "project.get",
                               "edit.batch", "timeline.copy", "history.undo", ""}) {
        EXPECT_FALSE(is_edit(method)) << method;
        EXPECT_EQ(find_edit(method), nullptr) << method;
        auto project = testing::project_with({});
        EXPECT_EQ(apply_edit(project, method, json::object()),
                  Result<void>(fail(std::string(method) + " is not an editable operation")));
    }
}

TEST(EditRouting, RoutedMethodsReachTheirSubsystem) {
    // The parameters are empty, so an edit may fail or succeed here. All that matters is that the
    // name was routed.
    for (const char* method : {"audio.add", "timeline.audio", "captions.clear"}) {
        ASSERT_NE(find_edit(method), nullptr) << method;
        auto project = testing::project_with({});
        // The subsystem answers with its own sentence, never the unknown-method one.
        EXPECT_NE(apply_edit(project, method, json::object()),
                  Result<void>(fail(std::string(method) + " is not an editable operation")));
    }
}

// Every row can be served and is described: a handler, and for an edit offered to the
// agent the schema of its parameters, an object schema that refuses members it does not
// name. A withheld edit carries no schema, so
// leaving one out is always a decision written in its row.
TEST(EditTable, EveryRowHasAHandlerAndTheAgentsOnesASchema) {
    for (const auto& edit : edit_table()) {
        SCOPED_TRACE(std::string(edit.method));
        EXPECT_FALSE(edit.method.empty());
        EXPECT_NE(edit.handler, nullptr);
        if (edit.agent == AgentOffer::withheld) {
            // A withheld row must not carry limits either, since there is no schema for them to
            // apply to. The loop then moves on because there is nothing to parse.
            EXPECT_TRUE(edit.params.empty());
            EXPECT_TRUE(edit.limits.empty());
            continue;
        }
        const json schema = edit_schema(edit);
        // This has to stop the test, because value() throws on anything but an object.
        ASSERT_TRUE(schema.is_object()) << edit.params;
        EXPECT_EQ(schema.value("type", json()), "object");
        // A missing member yields null, which differs from false, so the schema must state the
        // refusal explicitly.
        EXPECT_EQ(schema.value("additionalProperties", json()), false);
        // The contains check has to come first, as reading a missing key through operator[] on a
        // const json is undefined.
        ASSERT_TRUE(schema.contains("properties") && schema["properties"].is_object());
        // What it requires, it describes.
        for (const auto& name : schema.value("required", json::array())) {
            EXPECT_TRUE(schema["properties"].contains(name.get<std::string>())) << name;
        }
    }
}

// What the agent is shown is what the edit takes: at each bound of a number limit the
// edit (with the validation that follows it in a batch) succeeds, a step past it fails;
// every choice of a choice limit succeeds and a value off the list fails.
TEST(EditTable, TheSchemasLimitsAreTheOnesTheEditsEnforce) {
    // Parameters each edit succeeds with on the project below, in which the limit's own
    // parameter is then set. zoom.auto needs cursor samples to succeed at all; its scale
    // is the one of zoom.add.
    const std::map<std::string_view, json> valid = {
        {"timeline.speed", {{"clipId", "c0"}, {"speed", 2}}},
        {"timeline.insert", {{"sourceId", "screen"}, {"in", 0}, {"out", 10}}},
        {"style.update", json::object()},
        {"zoom.add", {{"start", 1}, {"end", 2}}},
        {"zoom.update", {{"id", "z0"}}},
        {"audio.add", {{"sourceId", "voice"}, {"start", 0}, {"in", 0}, {"out", 5}}},
        {"audio.update", {{"id", "a0"}}},
        {"webcam.update", {{"clipId", "c0"}}},
        {"captions.style", json::object()},
        {"captions.add", {{"audioId", "a0"}, {"start", 1}, {"end", 2}, {"text", "Hi"}}},
        {"captions.update", {{"audioId", "a0"}, {"id", "cue"}}},
    };
    // This one project has to hold everything the parameters above refer to: clip c0, zoom z0,
    // narration a0 with its cue, and a recorded webcam for webcam.update.
    auto project = testing::project_with({{}});
    project.zooms = {testing::zoom(5, 6, "z0")};
    model::Cue cue;
    cue.id = "cue";
    cue.start = 1;
    cue.end = 2;
    cue.text = "Hi";
    testing::add_narration(project, "a0", 0, 0, 10).captions = {cue};
    project.sources.push_back(testing::screen_source("cam"));
    project.sources[0].recording = model::RecordingTracks{.microphone = {}, .webcam = "cam"};
    // Each trial works on a copy, so no probe sees the effects of another. Validation belongs to
    // the trial because some edits store a value without checking its range: style.update accepts
    // a padding of 30 and leaves the refusal to validation.
    const auto run = [&](std::string_view method, const json& params) {
        auto copy = project;
        if (auto applied = apply_edit(copy, method, params); !applied) return applied;
        model::sync_linked(copy);
        return copy.validate(captions::raster::validate_text);
    };
    std::size_t checked = 0;
    for (const auto& edit : edit_table()) {
        for (const ParamLimit& limit : edit.limits) {
            // Takes the last segment of the path, so a/b gives b. Without a slash, rfind returns
            // npos, adding 1 wraps to 0, and the whole text is the name.
            const std::string name(limit.at.substr(limit.at.rfind('/') + 1));
            SCOPED_TRACE(std::string(edit.method) + " " + name);
            const auto base = valid.find(edit.method);
            if (base == valid.end()) {
                // A new edit with a number, length or choice limit fails here until it gets an
                // entry in valid.
                EXPECT_TRUE(edit.method == "zoom.auto" || limit.kind == LimitKind::items) << "no valid parameters";
                continue;
            }
            // The base parameters must succeed alone. Otherwise the probes that expect a failure
            // would pass for an unrelated reason.
            if (auto plain = run(edit.method, base->second); !plain) {
                ADD_FAILURE() << plain.error();
                continue;
            }
            auto with = [&](json value) {
                json params = base->second;
                // Overwrites the parameter if the base has it, such as the speed of
                // timeline.speed, and adds it otherwise.
                params[name] = std::move(value);
                return run(edit.method, params);
            };
            switch (limit.kind) {
            case LimitKind::number:
                EXPECT_TRUE(with(limit.range.min)) << limit.range.min;
                EXPECT_TRUE(with(limit.range.max)) << limit.range.max;
                // Steps to the nearest double outside the range, so even a tiny tolerance in the
                // edit would show. For a range of 1 to 4 the probes are 1 - 2^-53 and 4 + 2^-50.
                // The direction holds as long as the bounds lie between -1e9 and 1e9.
                EXPECT_FALSE(with(std::nextafter(limit.range.min, -1e9)));
                EXPECT_FALSE(with(std::nextafter(limit.range.max, 1e9)));
                break;
            case LimitKind::length: {
                const auto longest = static_cast<std::size_t>(limit.range.max);
                // The letter x takes one byte in UTF-8, so the length is the same in bytes and in
                // characters.
                EXPECT_TRUE(with(std::string(longest, 'x')));
                EXPECT_FALSE(with(std::string(longest + 1, 'x')));
                // Needs a minimum of at least 1, because 0 - 1 would wrap around in size_t. With a
                // minimum of 1 the probe is the empty string.
                EXPECT_FALSE(with(std::string(static_cast<std::size_t>(limit.range.min) - 1, 'x')));
                break;
            }
            case LimitKind::choice:
                for (std::string_view choice : limit.choices) EXPECT_TRUE(with(choice)) << choice;
                // This value must stay off every choice list, or the probe stops testing a
                // refusal.
                EXPECT_FALSE(with("4:3 middle"));
                break;
            case LimitKind::items:
                break;  // the counts are checked by the edits' own tests, with their sentences
            }
            ++checked;
        }
    }
    // Keeps the test from passing when the table has lost its limits or the loop skips most of
    // them.
    EXPECT_GE(checked, 20u);
}

}  // namespace
}  // namespace quorvelle::engine
