// libFuzzer target for replies of the hosted services: read as the account reads them,
// then turned into the model's answer (items, calls, usage) or a sentence.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat/agent/responses.h"
#include "json/read.h"

using namespace quorvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto value = json::read(body, {.max_depth = json::outside_max_depth, .duplicate_keys = json::DuplicateKeys::refuse});
    if (!value) return 0;
    (void)chat::agent::responses::response_body(*value);
    if (value->is_object() && value->contains("response"))
        (void)chat::agent::responses::response_body((*value)["response"]);
    return 0;
}
