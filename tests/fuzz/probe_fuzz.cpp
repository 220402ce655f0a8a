// libFuzzer target for ffprobe's output as the media probe reads it: any text gives
// metadata or a sentence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/probe_output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view output(reinterpret_cast<const char*>(data), size);
    (void)quorvelle::media::metadata_from_probe_output(output);
    return 0;
}
