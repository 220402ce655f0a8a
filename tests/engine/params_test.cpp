#include "engine/params.h"

#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/edit.h"
#include "engine/fixture.h"

namespace quorvelle::engine {
namespace {

using nlohmann::json;

struct NumberCase {
    json params;
    Result<double> expected;
};

TEST(EditParams, NumberReadsOnlyFiniteJsonNumbers) {
    const std::string failure = "at must be a finite number";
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
    EXPECT_EQ(optional_number(json::object(), "scale", 1.5), 1.5);
    EXPECT_EQ(optional_number(json(nullptr), "scale", 1.5), 1.5);
    EXPECT_EQ(optional_number(json::array(), "scale", 1.5), 1.5);
    EXPECT_EQ(optional_number({{"scale", 3}}, "scale", 1.5), 3.0);
    EXPECT_EQ(optional_number({{"scale", nullptr}}, "scale", 1.5),
              Result<double>(fail("scale must be a finite number")));
}

TEST(EditParams, StringAndBooleanReaders) {
    EXPECT_EQ(string({{"name", ""}}, "name"), std::string());
    EXPECT_EQ(string({{"name", "  x "}}, "name"), std::string("  x "));
    EXPECT_EQ(string({{"name", 1}}, "name"), Result<std::string>(fail("name must be text")));
    EXPECT_EQ(string(json::object(), "name"), Result<std::string>(fail("name must be text")));

    EXPECT_EQ(boolean(json::object(), "ripple", true), true);
    EXPECT_EQ(boolean({{"ripple", false}}, "ripple", true), false);
    EXPECT_EQ(boolean({{"ripple", nullptr}}, "ripple", true),
              Result<bool>(fail("ripple must be boolean")));
    EXPECT_EQ(boolean({{"ripple", 1}}, "ripple", true),
              Result<bool>(fail("ripple must be boolean")));
}

TEST(EditParams, ClipIdsKeepOrderAndRepetitions) {
    using Ids = Result<std::vector<std::string>>;
    EXPECT_EQ(clip_ids({{"clipIds", {"b", "a", "b"}}}),
              Ids(std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(clip_ids({{"clipIds", json::array()}}), Ids(fail("Select at least one clip")));
    EXPECT_EQ(clip_ids({{"clipIds", "a"}}), Ids(fail("clipIds must be an array")));
    EXPECT_EQ(clip_ids(json::object()), Ids(fail("clipIds must be an array")));
    EXPECT_EQ(clip_ids({{"clipIds", json::array({"a", 1})}}),
              Ids(fail("clipIds must contain strings")));
}

TEST(EditParams, ClipIndexFindsTheFirstClipWithTheId) {
    auto project = testing::project_with({{}, {}, {}});
    project.clips[2].id = "c1";
    using Index = Result<std::size_t>;
    EXPECT_EQ(clip_index(project.clips, {{"clipId", "c1"}}), Index(1));
    EXPECT_EQ(clip_index(project.clips, {{"clipId", "nope"}}),
              Index(fail("Clip nope does not exist")));
    EXPECT_EQ(clip_index(project.clips, {{"clipId", 3}}), Index(fail("clipId must be text")));
}

TEST(EditParams, DecimalFormIsShortestWithoutExponent) {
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
        EXPECT_EQ(find_edit(edit.method), &edit) << edit.method;
        rows.push_back(edit.method);
    }
    EXPECT_EQ(std::vector<std::string_view>(edit_methods().begin(), edit_methods().end()), rows);
    EXPECT_EQ(std::set<std::string_view>(rows.begin(), rows.end()).size(), rows.size());
    for (const char* method : {"Timeline.split", "timeline.split ", "project.get",
                               "edit.batch", "timeline.copy", "history.undo", ""}) {
        EXPECT_FALSE(is_edit(method)) << method;
        EXPECT_EQ(find_edit(method), nullptr) << method;
        auto project = testing::project_with({});
        EXPECT_EQ(apply_edit(project, method, json::object()),
                  Result<void>(fail(std::string(method) + " is not an editable operation")));
    }
}

TEST(EditRouting, RoutedMethodsReachTheirSubsystemOrFailWithOneSentence) {
    for (const char* method : {"audio.add", "timeline.audio", "captions.clear"}) {
        const EditMethod* entry = find_edit(method);
        ASSERT_NE(entry, nullptr) << method;
        auto project = testing::project_with({});
        auto result = apply_edit(project, method, json::object());
        if (entry->handler == nullptr) {
            EXPECT_EQ(result, Result<void>(fail(std::string(entry->unavailable))));
        } else {
            // The subsystem answers with its own sentence, never the unknown-method one.
            EXPECT_NE(result,
                      Result<void>(fail(std::string(method) + " is not an editable operation")));
        }
    }
}

// Every row can be served and is described: a handler or the sentence that stands in for
// it, and for an edit offered to the agent the schema of its parameters, an object
// schema that refuses members it does not name. A withheld edit carries no schema, so
// leaving one out is always a decision written in its row.
TEST(EditTable, EveryRowHasAHandlerAndTheAgentsOnesASchema) {
    for (const auto& edit : edit_table()) {
        SCOPED_TRACE(std::string(edit.method));
        EXPECT_FALSE(edit.method.empty());
        EXPECT_TRUE(edit.handler != nullptr || !edit.unavailable.empty());
        if (edit.agent == AgentOffer::withheld) {
            EXPECT_TRUE(edit.params.empty());
            continue;
        }
        const json schema = json::parse(edit.params.begin(), edit.params.end(), nullptr, false);
        ASSERT_TRUE(schema.is_object()) << edit.params;
        EXPECT_EQ(schema.value("type", json()), "object");
        EXPECT_EQ(schema.value("additionalProperties", json()), false);
        ASSERT_TRUE(schema.contains("properties") && schema["properties"].is_object());
        // What it requires, it describes.
        for (const auto& name : schema.value("required", json::array())) {
            EXPECT_TRUE(schema["properties"].contains(name.get<std::string>())) << name;
        }
    }
}

}  // namespace
}  // namespace quorvelle::engine
