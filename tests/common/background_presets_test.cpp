// The background presets every compositor draws.
#include <gtest/gtest.h>

#include <string_view>

#include "common/background_presets.h"

namespace quorvelle::common {
namespace {

struct PresetCase {
    std::string_view name;
    Gradient drawn;
};

// The colours a user sees for each background, top-left then bottom-right.
const Gradient dusk{{255, 210, 142}, {255, 114, 159}};
const PresetCase presets[] = {
    {"dusk", dusk},
    {"sand", {{255, 241, 188}, {255, 181, 107}}},
    {"rose", {{255, 196, 223}, {210, 138, 255}}},
    {"ocean", {{142, 243, 232}, {69, 156, 255}}},
    {"forest", {{211, 245, 160}, {73, 202, 177}}},
    {"midnight", {{100, 140, 255}, {52, 58, 149}}},
};

TEST(BackgroundPresets, EachNameDrawsItsOwnGradient) {
    for (const PresetCase& c : presets) {
        EXPECT_EQ(background_preset(c.name), c.drawn) << c.name;
        const BackgroundPreset* found = find_background(c.name);
        ASSERT_NE(found, nullptr) << c.name;
        EXPECT_EQ(found->name, c.name);
    }
    EXPECT_EQ(background_presets.size(), std::size(presets));
}

// Names match exactly: another case, white space, a prefix or a longer name that starts
// with a preset's (as a C-string compare would see "ocean\0x") draw "dusk" and are not
// presets.
TEST(BackgroundPresets, AnyOtherNameDrawsDuskAndIsNoPreset) {
    const std::string_view others[] = {"Ocean", "", "ocean ", " ocean", "dusk ", "oce", "plasma",
                                       std::string_view("ocean\0x", 7), "MIDNIGHT"};
    for (std::string_view name : others) {
        EXPECT_EQ(background_preset(name), dusk) << name;
        EXPECT_EQ(find_background(name), nullptr) << name;
    }
}

// The edit schema's enum lists every preset once, in the order it offers them.
TEST(BackgroundPresets, NamesInTheOrderTheSchemaOffersThem) {
    const std::string_view offered[] = {"dusk", "ocean", "sand", "midnight", "rose", "forest"};
    ASSERT_EQ(background_names.size(), std::size(offered));
    for (std::size_t i = 0; i < background_names.size(); ++i) EXPECT_EQ(background_names[i], offered[i]);
}

}  // namespace
}  // namespace quorvelle::common
