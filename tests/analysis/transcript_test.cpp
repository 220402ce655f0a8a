#include "analysis/transcript.h"

#include <gtest/gtest.h>

using namespace quorvelle;
using nlohmann::json;

namespace {

model::Source long_source() {
    model::Source source;
    source.id = "s1";
    source.path = "/tmp/x.wav";
    source.duration = 200;
    return source;
}

Result<json> ask(const json& params, int* analysed = nullptr) {
    auto lookup = [](const std::string& id) -> Result<model::Source> {
        model::Project project;
        project.sources.push_back(long_source());
        return analysis::find_source(project, id);
    };
    // The answer has no language or reason key, which is why the accepted request below expects
    // null for both.
    auto analysis = [&](const model::Source&) -> Result<json> {
        if (analysed) ++*analysed;
        return json{{"audio", {{"segments", json::array()}, {"silences", json::array()}, {"status", "noAudio"}, {"words", json::array()}}}};
    };
    return analysis::transcript(params, lookup, analysis);
}

}  // namespace

TEST(Transcript, ParametersAreCheckedBeforeAnyAnalysis) {
    const std::string range = "Request a source transcript range inside the source, up to 120 seconds.";
    struct Case {
        json params;
        std::string error;
    } cases[] = {
        {json::object(), "sourceId required"},
        {{{"sourceId", 5}}, "sourceId required"},
        {{{"sourceId", "nope"}, {"start", 0}, {"end", 1}}, "Source nope does not exist"},
        {{{"sourceId", "s1"}, {"start", "10"}, {"end", 20}}, "start required"},
        {{{"sourceId", "s1"}, {"start", 10}}, "end required"},
        {{{"sourceId", "s1"}, {"start", 10}, {"end", 130.5}}, range},
        {{{"sourceId", "s1"}, {"start", 10}, {"end", 10}}, range},
        {{{"sourceId", "s1"}, {"start", -1}, {"end", 10}}, range},
        {{{"sourceId", "s1"}, {"start", 150}, {"end", 200.5}}, range},
    };
    // One counter serves every refused case, so a single analysis run in the loop breaks the zero
    // check after it.
    int analysed = 0;
    for (const auto& c : cases) {
        auto answer = ask(c.params, &analysed);
        ASSERT_FALSE(answer) << c.params.dump();
        EXPECT_EQ(answer.error(), c.error) << c.params.dump();
    }
    EXPECT_EQ(analysed, 0);

    // 10..130 is exactly 120 seconds, so the limit itself is accepted.
    auto ok = ask({{"sourceId", "s1"}, {"start", 10}, {"end", 130}}, &analysed);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, json::parse(R"({"alignment":"approximate","end":130,"language":null,"reason":null,
        "segments":[],"silences":[],"sourceId":"s1","start":10,"status":"noAudio","timeSpace":"source",
        "truncated":false,"words":[]})"));
    EXPECT_EQ(analysed, 1);
}

TEST(TranscriptExcerpt, OverlapAndLimits) {
    // For the range 10..20 the two ends differ: a word ending exactly at 10 is kept, one starting
    // exactly at 20 is left out. The third word has text as its start and no end, so it is dropped
    // without failing the excerpt.
    json audio{{"status", "ready"}, {"language", "en"},
               {"words", json::array({json{{"start", 9.5}, {"end", 10.0}, {"text", "in"}},
                                      json{{"start", 20.0}, {"end", 20.5}, {"text", "out"}},
                                      json{{"start", "x"}, {"text", "no times"}}})},
               {"segments", json::array({json{{"start", 0}, {"end", 30}, {"text", " all"}}})},
               {"silences", "not an array"}};
    json excerpt = analysis::transcript_excerpt(audio, "s1", 10, 20);
    EXPECT_EQ(excerpt["words"], json::array({audio["words"][0]}));
    EXPECT_EQ(excerpt["segments"], audio["segments"]);
    EXPECT_EQ(excerpt["silences"], json::array());
    EXPECT_EQ(excerpt["language"], "en");
    EXPECT_EQ(excerpt["reason"], nullptr);
    EXPECT_EQ(excerpt["truncated"], false);

    // Dense words use up the shared byte budget; segments get only what still fits.
    json dense = json::array();
    for (int i = 0; i < 1500; ++i) dense.push_back(json{{"end", 1.5}, {"probability", 0.5}, {"start", 1.0}, {"text", std::string(17, 'w')}});
    // The words are identical, so the size of one gives the expected count for all.
    const std::size_t size = dense[0].dump().size();
    json busy{{"words", dense}, {"segments", json::array({json{{"start", 1}, {"end", 2}, {"text", "s"}}})}};
    json cut = analysis::transcript_excerpt(busy, "s1", 0, 5);
    // Whichever limit is reached first decides: the whole words that fit in the byte limit (the
    // division drops a partial one) or 1000 items.
    EXPECT_EQ(cut["words"].size(), std::min<std::size_t>(analysis::excerpt_byte_limit / size, 1000));
    EXPECT_EQ(cut["truncated"], true);
    std::size_t total = 0;
    for (const char* name : {"words", "segments", "silences"}) {
        for (const auto& item : cut[name]) total += item.dump().size();
    }
    EXPECT_LE(total, analysis::excerpt_byte_limit);

    json tiny = json::array();
    // These items are small, so here the item limit cuts the list, from 1001 to 1000.
    for (int i = 0; i < 1001; ++i) tiny.push_back(json{{"end", 1}, {"start", 0}});
    json many = analysis::transcript_excerpt(json{{"silences", tiny}}, "s1", 0, 5);
    EXPECT_EQ(many["silences"].size(), 1000u);
    EXPECT_EQ(many["truncated"], true);
    EXPECT_EQ(many["status"], nullptr);

    // Null audio still gives a full excerpt, with empty arrays and a null status.
    json none = analysis::transcript_excerpt(nullptr, "s1", 0, 5);
    EXPECT_EQ(none["words"], json::array());
    EXPECT_EQ(none["status"], nullptr);
}
