// libFuzzer target for the strict JSON reader and the project file decoder. Beyond "no
// crash", it checks that whatever reads also writes and reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "captions/raster/font.h"
#include "json/read.h"
#include "json/write.h"
#include "model/project.h"

using namespace quorvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto value = json::read(text)) {
        for (const std::string& written : {json::write(*value), json::write_pretty(*value)}) {
            auto back = json::read(written);
            if (!back || json::write(*back) != json::write(*value)) std::abort();
        }
        // The value readers must turn any value into a record or a sentence.
        (void)model::read_project(*value);
        (void)model::read_webcam_style(*value);
    }

    if (auto project = model::Project::decode(text, captions::raster::validate_text)) {
        std::string file = model::encode_file(*project);
        auto again = model::Project::decode(file, captions::raster::validate_text);
        if (!again || model::encode_file(*again) != file) std::abort();
    }
    return 0;
}
