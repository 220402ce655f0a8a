// libFuzzer target for the reader of POST /api bodies: any body becomes a request or a
// refusal; a request's params are written and copied like every dispatched value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "json/write.h"
#include "server/envelope.h"

using namespace quorvelle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto read = server::read_envelope(body);
    if (auto* request = std::get_if<server::ApiRequest>(&read)) {
        nlohmann::json copy = request->params;
        if (copy != request->params) std::abort();
        (void)json::write(copy);
    } else if (std::get<server::EnvelopeError>(read).message.empty()) {
        std::abort();  // every refusal says what failed
    }
    return 0;
}
