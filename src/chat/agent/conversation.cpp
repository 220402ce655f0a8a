/*
 * Turns stored run records into prior conversation for the model. messages walks the records from
 * newest to oldest so that the character budgets go to recent runs first, does the same with the
 * receipts inside each run, and then puts both back into chronological order. bounded caps the
 * single texts, while running totals decide how many receipts and runs are kept.
 */
#include "chat/agent/conversation.h"

#include <algorithm>

#include "chat/agent/text.h"
#include "common/json_member.h"
#include "json/write.h"

namespace quorvelle::chat::agent::conversation {
namespace {

using nlohmann::json;

constexpr std::size_t receipt_line_limit = 3000;
// Counts receipt lines without the newlines that join them. A line cut by bounded is 2985
// characters long, so after two of those a third fits only up to 1530 characters.
constexpr std::size_t receipts_budget = 7500;
constexpr std::size_t text_limit = 4000;
constexpr std::size_t assistant_limit = 12000;
constexpr std::size_t history_budget = 64000;

// A missing key, a record that is not an object and a value that is not a string all read as empty
// text. The contains test must come before [], which on a const json requires the key to exist.
std::string text_of(const json& record, const char* key) {
    return record.is_object() && record.contains(key) && record[key].is_string() ? record[key].get<std::string>()
                                                                                  : std::string();
}

}  // namespace

std::string bounded(std::string_view value, std::size_t limit) {
    // The limit must be at least 40, since the subtraction below is unsigned. The notice takes 25
    // characters, so a cut text ends 15 under its limit: 4000 gives 3960 + 25 = 3985.
    if (text::length(value) <= limit) return std::string(value);
    return text::prefix(value, limit - 40) + "\n[Older detail truncated]";
}

std::vector<responses::Item> messages(const json& records, bool inspection) {
    std::vector<std::pair<std::string, std::string>> kept;  // newest first
    std::size_t total = 0;
    if (records.is_array()) {
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            const json& record = *it;
            if (json_member_or_null(record, "status") == "running") continue;
            std::string request = bounded(text_of(record, "request"), text_limit);

            std::vector<std::string> lines;  // newest first
            std::size_t receipts_total = 0;
            if (json tools = json_member_or_null(record, "tools"); tools.is_array()) {
                for (auto receipt = tools.rbegin(); receipt != tools.rend(); ++receipt) {
                    std::string name = text_of(*receipt, "name");
                    json result = json_member_or_null(*receipt, "result");
                    // Only the result is replaced; name, params and status stay, so the model can
                    // still see what it asked for.
                    if (name == "media.frames" && inspection) {
                        result = {{"note", "Media inspected in an earlier turn; payload not included. Inspect again if "
                                           "needed and permitted."}};
                    }
                    json line = {{"name", name},
                                 {"params", json_member_or_null(*receipt, "params")},
                                 {"status", json_member_or_null(*receipt, "status")},
                                 {"result", result}};
                    // A line cut here is no longer complete JSON, which is acceptable because it
                    // is only joined into message text.
                    std::string written = bounded(quorvelle::json::write(line), receipt_line_limit);
                    receipts_total += text::length(written);
                    // Stops at the first line that does not fit instead of trying older, shorter
                    // ones, so the kept receipts are an unbroken run of the latest.
                    if (receipts_total > receipts_budget) break;
                    lines.push_back(std::move(written));
                }
            }
            std::string joined;
            for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
                if (!joined.empty()) joined += "\n";
                joined += *line;
            }
            json status_value = json_member_or_null(record, "status");
            std::string status = status_value.is_string() ? status_value.get<std::string>() : "unknown";
            std::string outcome = bounded(text_of(record, "message"), text_limit);
            std::string assistant = bounded("Previous run status: " + status + "\n" + outcome +
                                                "\nHistorical tool receipts (not current project state):\n" + joined,
                                            assistant_limit);
            total += text::length(request) + text::length(assistant);
            // The run that would exceed the budget is dropped whole, along with everything older.
            // A request has at most 4000 characters and a reply at most 12000, so the four newest
            // finished runs fit even at full size: 4 * 16000 = 64000.
            if (total > history_budget) break;
            kept.emplace_back(std::move(request), std::move(assistant));
        }
    }
    std::vector<responses::Item> out;
    for (auto pair = kept.rbegin(); pair != kept.rend(); ++pair) {
        out.push_back(responses::Item::message("user", {responses::Part::of_text(pair->first)}));
        out.push_back(responses::Item::message("assistant", {responses::Part::of_text(pair->second)}));
    }
    return out;
}

}  // namespace quorvelle::chat::agent::conversation
