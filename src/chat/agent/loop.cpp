/*
 * Drives a conversation between a completion model and a table of tools until the model answers
 * without calling one. run owns the growing conversation and passes each requested call to
 * call_tool, which turns lookup, parsing and handler failures into output parts instead of ending
 * the run. Those outputs rejoin the conversation, so the next request carries them. A failure of
 * the model itself ends the run.
 */
#include "chat/agent/loop.h"

#include "chat/agent/schema.h"
#include "json/read.h"
#include "json/write.h"

namespace quorvelle::chat::agent::loop {
namespace {

using responses::Item;
using responses::ItemKind;
using responses::Part;

std::vector<Part> error_output(const std::string& sentence) {
    return {Part::of_text(quorvelle::json::write(nlohmann::json{{"error", sentence}}))};
}

std::vector<Part> call_tool(const Agent& agent, const Item& call) {
    const responses::Tool* tool = nullptr;
    for (const auto& offered : agent.tools) {
        // The search does not stop at a match, so if two tools share a name the later one in the
        // table wins.
        if (offered.definition.name == call.name) tool = &offered;
    }
    if (!tool || !tool->handler) return error_output("Tool " + call.name + " is not available");
    // The arguments come from the model as text: read them no deeper than any tool's
    // parameters can nest, so that the receipt, the record and every copy stay shallow.
    auto arguments =
        quorvelle::json::read_with_kind(call.arguments.empty() ? std::string_view("{}") : call.arguments,
                                        {.max_depth = quorvelle::json::outside_max_depth,
                                         .duplicate_keys = quorvelle::json::DuplicateKeys::keep_last});
    if (!arguments) {
        if (arguments.error().kind != FailureKind::too_deep)
            return error_output("Arguments of " + call.name + " are not valid JSON");
        std::string sentence = "Arguments of " + call.name + " nest deeper than " +
                               std::to_string(quorvelle::json::outside_max_depth) + " levels";
        if (tool->refused) tool->refused(sentence);
        return error_output(sentence);
    }
    schema::omit_optional_nulls(tool->definition.parameters, *arguments);
    Result<responses::ToolOutput> output = fail("Tool " + call.name + " failed");
    // An exception becomes an error output as well, so a throwing handler does not end the run.
    try {
        output = tool->handler(*arguments);
    } catch (...) {
        output = fail("Tool " + call.name + " failed unexpectedly");
    }
    if (!output) return error_output(output.error());
    // A handler that succeeds without parts still gives the model something to read.
    if (output->parts.empty()) return {Part::of_text("null")};
    return output->parts;
}

}  // namespace

Result<std::string> run(const Agent& agent, const std::string& prompt, std::vector<Item> history) {
    std::vector<Item> conversation = std::move(history);
    conversation.push_back(Item::message("user", {Part::of_text(prompt)}));
    std::vector<responses::ToolDefinition> definitions;
    for (const auto& tool : agent.tools) definitions.push_back(tool.definition);

    for (int turn = 0; turn < agent.max_turns; ++turn) {
        responses::CompletionRequest request;
        request.instructions = agent.instructions;
        request.input = conversation;
        request.max_output_tokens = agent.max_output_tokens;
        request.tools = definitions;
        request.extra = agent.extra;
        auto response = agent.model->completion(std::move(request));
        if (!response) return fail(response.error());

        std::vector<Item> calls;
        std::string final_text;
        for (const auto& item : response->output) {
            // Items of every kind are kept in their order, reasoning included, so the next request
            // shows the model its whole answer ahead of the outputs of its calls.
            conversation.push_back(item);
            if (item.kind == ItemKind::function_call) calls.push_back(item);
            if (item.kind == ItemKind::message) {
                for (const auto& part : item.parts) {
                    if (part.kind != responses::PartKind::text) continue;
                    if (!final_text.empty()) final_text += "\n";
                    final_text += part.text;
                }
            }
        }
        // Text that came beside a call stays in the conversation but is not returned, because
        // final_text starts empty each turn. An answer with neither text nor calls succeeds with
        // an empty string.
        if (calls.empty()) return final_text;
        for (const auto& call : calls) {
            Item output;
            output.kind = ItemKind::function_call_output;
            output.call_id = call.call_id;
            output.parts = call_tool(agent, call);
            conversation.push_back(std::move(output));
        }
    }
    // With max_turns at 2, the calls of the second answer have already run when this is reached,
    // though no request carries their outputs. A limit of 0 fails before any request.
    return fail("reached the limit of " + std::to_string(agent.max_turns) + " model turns");
}

}  // namespace quorvelle::chat::agent::loop
