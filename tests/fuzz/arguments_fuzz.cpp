// libFuzzer target for a model's tool-call arguments: the input is the arguments text of
// one call in a model reply, run through the agent loop. The tool copies and writes what
// it gets, as the run record does with a receipt; a refusal reaches the tool's refusal
// hook and the model as an error output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "chat/agent/loop.h"
#include "json/write.h"

using namespace quorvelle;
using namespace quorvelle::chat::agent;

namespace {

class Scripted : public responses::CompletionModel {
public:
    explicit Scripted(std::string arguments) : arguments_(std::move(arguments)) {}
    Result<responses::CompletionResponse> completion(responses::CompletionRequest request) override {
        responses::CompletionResponse response;
        if (turn_++ == 0) {
            responses::Item call;
            call.kind = responses::ItemKind::function_call;
            call.call_id = "call_1";
            call.name = "probe_tool";
            call.arguments = arguments_;
            response.output.push_back(std::move(call));
        } else {
            // The answer to the call must be there, whatever the arguments were.
            if (request.input.empty() || request.input.back().kind != responses::ItemKind::function_call_output)
                std::abort();
            response.output.push_back(responses::Item::message("assistant", {responses::Part::of_text("done")}));
        }
        return response;
    }

private:
    std::string arguments_;
    int turn_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Scripted model(std::string(reinterpret_cast<const char*>(data), size));
    loop::Agent agent;
    agent.model = &model;
    agent.max_turns = 2;
    agent.tools.push_back(
        {{"probe_tool", "", {{"type", "object"}, {"properties", nlohmann::json::object()}}},
         [](const nlohmann::json& arguments) -> Result<responses::ToolOutput> {
             nlohmann::json receipt = {{"params", arguments}, {"status", "running"}};
             return responses::ToolOutput{{responses::Part::of_text(json::write(receipt))}};
         },
         [](const std::string& sentence) {
             if (sentence.empty()) std::abort();
         }});
    auto outcome = loop::run(agent, "go", {});
    if (!outcome || *outcome != "done") std::abort();
    return 0;
}
