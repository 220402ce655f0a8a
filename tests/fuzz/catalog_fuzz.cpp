// libFuzzer target for the model catalog listing: any body gives the configured model's
// entry or a sentence, and whatever the entry holds, the run's parameters are derived
// from it or refused.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat/provider.h"

using namespace quorvelle::chat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto entry = provider::catalog_entry(body, "openai/gpt-6-luna");
    if (!entry) return 0;
    (void)provider::supports(*entry, "image");
    (void)provider::price_caps(*entry);
    (void)provider::agent_parameters(*entry);
    (void)provider::reserve_bound(*entry, 20, 4096);
    return 0;
}
