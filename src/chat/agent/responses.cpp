/*
 * Converts the agent's completion requests to JSON in the Responses format and the replies back to
 * items. Model::completion runs the path in order: hosted_body checks the model and builds the
 * body through request_body, the account sends it, and response_body reads the reply. input_item
 * and output_item are the two directions for a single item, so a field the model must see again
 * has to be handled in both. Each step returns its failure at once, and a request that cannot be
 * built is never sent.
 */
#include "chat/agent/responses.h"

#include <optional>

#include "account/account.h"
#include "chat/agent/schema.h"
#include "chat/commands.h"
#include "json/write.h"

namespace quorvelle::chat::agent::responses {
namespace {

using nlohmann::json;

// The extra parameters the Responses format defines; others are not sent.
const char* const response_keys[] = {"include",
                                     "reasoning",
                                     "store",
                                     "background",
                                     "text",
                                     "top_p",
                                     "truncation",
                                     "user",
                                     "prompt_cache_key",
                                     "prompt_cache_retention",
                                     "metadata",
                                     "parallel_tool_calls",
                                     "previous_response_id",
                                     "service_tier"};

// Images travel inside the body as data URLs: media type image/png gives "data:image/png;base64,"
// followed by the data, which must already be base64. The format names text by its direction, so
// the assistant's earlier text goes back as output_text and other text as input_text.
json input_part(const Part& part, bool assistant) {
    if (part.kind == PartKind::image) {
        return {{"type", "input_image"},
                {"image_url", "data:" + part.media_type + ";base64," + part.data},
                {"detail", part.detail.empty() ? std::string("auto") : part.detail}};
    }
    return {{"type", assistant ? "output_text" : "input_text"}, {"text", part.text}};
}

json input_item(const Item& item) {
    switch (item.kind) {
    case ItemKind::message: {
        json content = json::array();
        for (const auto& part : item.parts) content.push_back(input_part(part, item.role == "assistant"));
        return {{"type", "message"}, {"role", item.role}, {"content", content}};
    }
    case ItemKind::function_call:
        return {{"type", "function_call"}, {"call_id", item.call_id}, {"name", item.name}, {"arguments", item.arguments}};
    case ItemKind::function_call_output: {
        // A single text part is sent as a plain string. Several parts, a lone image or no parts at
        // all take the array form.
        if (item.parts.size() == 1 && item.parts[0].kind == PartKind::text)
            return {{"type", "function_call_output"}, {"call_id", item.call_id}, {"output", item.parts[0].text}};
        json output = json::array();
        for (const auto& part : item.parts) output.push_back(input_part(part, false));
        return {{"type", "function_call_output"}, {"call_id", item.call_id}, {"output", output}};
    }
    case ItemKind::reasoning: {
        // The summary member is sent even when it is an empty array. reasoning_texts are not sent
        // back; only summaries, the id and the encrypted content are.
        json summary = json::array();
        for (const auto& text : item.summaries) summary.push_back({{"type", "summary_text"}, {"text", text}});
        json out = {{"type", "reasoning"}, {"summary", summary}};
        if (!item.id.empty()) out["id"] = item.id;
        if (item.encrypted_content) out["encrypted_content"] = *item.encrypted_content;
        return out;
    }
    }
    // Reached only by a kind outside the cases above; the item then becomes a JSON null.
    return nullptr;
}

std::string type_name(const json& value) { return value.type_name(); }

// The object must already be known to be one. An empty string counts as present; a missing key and
// a value of another type get different sentences.
Result<std::string> text_field(const json& object, const char* key) {
    if (!object.contains(key)) return fail(std::string("missing field `") + key + "`");
    if (!object[key].is_string())
        return fail(std::string("invalid type: ") + type_name(object[key]) + ", expected a string for `" + key + "`");
    return object[key].get<std::string>();
}

// A part's `type` when it is text; anything else in a reply names no known part.
std::string part_type(const json& part) {
    auto found = part.find("type");
    return found != part.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An item of the reply's output; nothing for a type the agent does not use, which is
// passed over.
Result<std::optional<Item>> output_item(const json& value) {
    // An item that is no object or has no text `type` fails the whole reply, while an unknown type
    // is skipped. Inside messages and reasoning, pieces of an unexpected shape are passed over;
    // the fields of a function call are strict, because the call cannot be run or answered without
    // them.
    if (!value.is_object()) return fail("invalid type: " + type_name(value) + ", expected an output item");
    std::string type = TRY(text_field(value, "type"));
    Item item;
    if (value.contains("id") && value["id"].is_string()) item.id = value["id"].get<std::string>();
    if (type == "message") {
        item.kind = ItemKind::message;
        // Set here rather than read from the reply. input_item relies on it to send the text back
        // as output_text.
        item.role = "assistant";
        if (value.contains("content") && value["content"].is_array()) {
            for (const auto& content : value["content"]) {
                if (!content.is_object()) continue;
                std::string content_type = part_type(content);
                // A refusal becomes ordinary text, so the loop returns it as the final answer when
                // no tool is called.
                if (content_type == "output_text" && content.contains("text") && content["text"].is_string())
                    item.parts.push_back(Part::of_text(content["text"].get<std::string>()));
                else if (content_type == "refusal" && content.contains("refusal") && content["refusal"].is_string())
                    item.parts.push_back(Part::of_text(content["refusal"].get<std::string>()));
            }
        }
    } else if (type == "function_call") {
        item.kind = ItemKind::function_call;
        // The loop copies this id to the call's output, which is how the service matches the two.
        // The arguments stay unparsed text, so bad JSON in them reaches the loop and does not fail
        // the reply.
        item.call_id = TRY(text_field(value, "call_id"));
        item.name = TRY(text_field(value, "name"));
        item.arguments = TRY(text_field(value, "arguments"));
    } else if (type == "reasoning") {
        item.kind = ItemKind::reasoning;
        if (value.contains("summary") && value["summary"].is_array()) {
            for (const auto& piece : value["summary"]) {
                if (piece.is_object() && piece.contains("text") && piece["text"].is_string())
                    item.summaries.push_back(piece["text"].get<std::string>());
            }
        }
        // Kept apart from the summaries, since input_item sends only those back.
        if (value.contains("content") && value["content"].is_array()) {
            for (const auto& piece : value["content"]) {
                if (piece.is_object() && part_type(piece) == "reasoning_text" &&
                    piece.contains("text") && piece["text"].is_string())
                    item.reasoning_texts.push_back(piece["text"].get<std::string>());
            }
        }
        if (value.contains("encrypted_content") && value["encrypted_content"].is_string())
            item.encrypted_content = value["encrypted_content"].get<std::string>();
    } else {
        return std::nullopt;
    }
    return item;
}

}  // namespace

// Only chat::model_id passes. request_body does not check the model, so callers that need the
// restriction have to come through here.
Result<json> hosted_body(const std::string& model, CompletionRequest request) {
    if (model != chat::model_id) return fail("Unsupported internal AI route");
    return request_body(model, std::move(request));
}

Result<json> request_body(const std::string& model, CompletionRequest request) {
    // Changes only this function's copy of the request, so the loop's tool definitions stay as
    // they were. Strict function schemas list every property as required, so an optional one has
    // to accept null, and this step has to precede mark_strict below.
    for (auto& tool : request.tools) schema::nullable_optionals(tool.parameters);
    if (!request.extra.is_null() && !request.extra.is_object())
        return fail("invalid type: " + type_name(request.extra) + ", expected extra request parameters as an object");
    std::optional<json> provider;
    // Held separately because `provider` is not among response_keys and would otherwise be left
    // out.
    if (request.extra.is_object() && request.extra.contains("provider")) provider = request.extra["provider"];

    json body = json::object();
    body["model"] = model;
    json input = json::array();
    for (const auto& item : request.input) input.push_back(input_item(item));
    body["input"] = input;
    // An unset option leaves its key out altogether, so the service applies its own default rather
    // than reading a null.
    if (request.instructions) body["instructions"] = *request.instructions;
    if (request.max_output_tokens) body["max_output_tokens"] = *request.max_output_tokens;
    if (request.stream) body["stream"] = *request.stream;
    if (request.temperature) body["temperature"] = *request.temperature;
    if (request.tool_choice) body["tool_choice"] = *request.tool_choice;
    if (!request.tools.empty()) {
        json tools = json::array();
        for (auto& tool : request.tools) {
            schema::mark_strict(tool.parameters);
            tools.push_back({{"type", "function"},
                             {"name", tool.name},
                             {"description", tool.description},
                             {"parameters", tool.parameters},
                             {"strict", true}});
        }
        body["tools"] = tools;
    }
    if (request.extra.is_object()) {
        // No key in this list is one of the fields written above, so an extra cannot replace the
        // model, the input or the tools. Extra {"store":false,"seed":1} sends only `store`.
        for (const char* key : response_keys) {
            if (request.extra.contains(key)) body[key] = request.extra[key];
        }
    }
    if (provider) body["provider"] = *provider;
    return body;
}

Result<CompletionResponse> response_body(const json& reply) {
    // Looked at before the shape of the reply, so an error object without `output` reports the
    // error and not a missing field. "error": null counts as no error.
    if (reply.is_object() && reply.contains("error") && !reply["error"].is_null())
        return fail(quorvelle::json::write(reply));
    if (!reply.is_object()) return fail("invalid type: " + type_name(reply) + ", expected a response object");
    if (!reply.contains("output")) return fail("missing field `output`");
    if (!reply["output"].is_array())
        return fail("invalid type: " + type_name(reply["output"]) + ", expected a sequence for `output`");
    CompletionResponse response;
    response.provider = "openrouter-responses";
    for (const auto& value : reply["output"]) {
        // Two layers: TRY passes on a failed read, and an empty optional is an item to skip. The
        // remaining items keep their order.
        std::optional<Item> item = TRY(output_item(value));
        if (item) response.output.push_back(std::move(*item));
    }
    // Passed on as raw JSON without a check of its shape.
    if (reply.contains("usage")) response.usage = reply["usage"];
    return response;
}

Model::Model(std::shared_ptr<account::Account> account, std::string subject, std::string model)
    : account_(std::move(account)), subject_(std::move(subject)), model_(std::move(model)) {}

Result<CompletionResponse> Model::completion(CompletionRequest request) { return completion(std::move(request), {}); }

Result<CompletionResponse> Model::completion(CompletionRequest request, const https_client::Cancel& cancel) {
    // The request is moved into the body. A wrong model or extra parameters that are not an object
    // return here, before the account is called.
    json body = TRY(hosted_body(model_, std::move(request)));
    json reply = TRY(account_->inference(subject_, "responses", body, cancel));
    return response_body(reply);
}

}  // namespace quorvelle::chat::agent::responses
