#pragma once
// The agent's small completion layer: conversation items in the Responses form
// (messages, function calls and their outputs, reasoning with its encrypted content),
// tool definitions with their handlers, and the completion model the loop calls.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvelle::chat::agent::responses {

enum class PartKind { text, image };

struct Part {
    PartKind kind = PartKind::text;
    std::string text;        // text parts
    std::string data;        // image parts: base64 bytes
    std::string media_type;  // image parts, "image/jpeg"
    std::string detail;      // image parts: "auto", "low" or "high"; empty for none

    static Part of_text(std::string value) { return Part{PartKind::text, std::move(value), {}, {}, {}}; }
    static Part of_image(std::string base64, std::string media_type = "image/jpeg", std::string detail = {}) {
        return Part{PartKind::image, {}, std::move(base64), std::move(media_type), std::move(detail)};
    }
};

enum class ItemKind { message, function_call, function_call_output, reasoning };

struct Item {
    ItemKind kind = ItemKind::message;
    std::string role;                 // message: "user" or "assistant"
    std::vector<Part> parts;          // message content, or a function call's output
    std::string id;                   // the provider's item id, when it gave one
    std::string call_id;              // function call and its output
    std::string name;                 // function call
    std::string arguments;            // function call: the arguments as JSON text
    std::vector<std::string> summaries;        // reasoning summary texts
    std::vector<std::string> reasoning_texts;  // reasoning texts
    std::optional<std::string> encrypted_content;  // reasoning, replayed as received

    static Item message(std::string role, std::vector<Part> parts) {
        Item item;
        item.kind = ItemKind::message;
        item.role = std::move(role);
        item.parts = std::move(parts);
        return item;
    }
};

// A tool as the model sees it: a command-style name, a description and a JSON Schema of
// its arguments.
struct ToolDefinition {
    std::string name;
    std::string description;
    nlohmann::json parameters;
};

struct CompletionRequest {
    std::optional<std::string> instructions;
    std::vector<Item> input;  // the conversation so far
    std::optional<std::uint64_t> max_output_tokens;
    std::optional<double> temperature;
    std::optional<nlohmann::json> tool_choice;
    std::optional<bool> stream;
    std::vector<ToolDefinition> tools;
    nlohmann::json extra = nullptr;  // further request parameters, an object or null
};

struct CompletionResponse {
    std::vector<Item> output;
    nlohmann::json usage = nullptr;
    std::string provider;
};

class CompletionModel {
public:
    virtual ~CompletionModel() = default;
    virtual Result<CompletionResponse> completion(CompletionRequest request) = 0;
};

// A tool's answer: a JSON value (sent as its compact text) or ordered text and image
// parts. A failed call is answered to the model as an output, never thrown.
struct ToolOutput {
    std::vector<Part> parts;
};

using ToolHandler = std::function<Result<ToolOutput>(const nlohmann::json& arguments)>;

// Told instead of the handler when a call's arguments are refused before the tool runs
// (nested too deep to be read), with the sentence the model gets.
using ToolRefusal = std::function<void(const std::string& sentence)>;

struct Tool {
    ToolDefinition definition;
    ToolHandler handler;
    ToolRefusal refused = nullptr;  // may be empty
};

}  // namespace quorvelle::chat::agent::responses
