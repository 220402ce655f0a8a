/*
 * Turns the arguments of agent.report_issue into a JSON file on disk. The arguments are decoded
 * strictly, both texts are checked against their limits, and the run's id is copied from the
 * shared record before the folder is created. A refusal at any of these steps returns a sentence
 * and writes no file. The same limits feed the schema shown to the model, but the code checks them
 * again because the schema cannot express all of the rules.
 */
#include "chat/agent/issues.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "chat/agent/tools.h"
#include "common/atomic_write.h"
#include "common/utf8.h"
#include "engine/app_state.h"
#include "json/describe.h"
#include "json/write.h"

namespace quorvelle::chat::agent::issues {
namespace {

using nlohmann::json;

struct IssueParams {
    std::string summary;
    std::string thorough_description;
};

// The fields of IssueParams, in the order of its array form.
struct IssueField {
    std::string_view key;
    // A pointer to member lets decode fill the struct from the table, so one list drives the key
    // check, the missing-field check and the array positions. Reordering the entries would change
    // what each array position means.
    std::string IssueParams::*member;
};
constexpr IssueField issue_fields[] = {{"summary", &IssueParams::summary},
                                       {"thorough_description", &IssueParams::thorough_description}};

Result<std::string> text_of(const json& value) {
    if (!value.is_string()) return fail("invalid type: " + quorvelle::json::describe(value) + ", expected a string");
    return value.get<std::string>();
}

// Strict decoding: exactly the two keys, or an array of exactly the two texts.
Result<IssueParams> decode(const json& args) {
    IssueParams params;
    if (args.is_object()) {
        // Errors have a fixed precedence: unknown key, then missing key, then wrong type. For
        // example, {"summary": 1, "x": 2} reports the unknown field x, and {"summary": 1} reports
        // the missing description before the number is noticed.
        for (const auto& [key, value] : args.items()) {
            const bool known = std::ranges::any_of(issue_fields, [&](const IssueField& field) { return field.key == key; });
            if (!known) return fail("unknown field `" + key + "`, expected `summary` or `thorough_description`");
        }
        for (const IssueField& field : issue_fields) {
            if (!args.contains(field.key)) return fail("missing field `" + std::string(field.key) + "`");
        }
        for (const IssueField& field : issue_fields) params.*field.member = TRY(text_of(args[field.key]));
        return params;
    }
    if (args.is_array()) {
        // The length must match exactly, so one text or three are refused; ["a", "b"] gives
        // summary a and description b.
        if (args.size() != std::size(issue_fields))
            return fail(quorvelle::json::invalid_length(args.size(), "struct IssueParams", std::size(issue_fields)));
        for (std::size_t i = 0; i < std::size(issue_fields); ++i) {
            params.*issue_fields[i].member = TRY(text_of(args[i]));
        }
        return params;
    }
    return fail("invalid type: " + quorvelle::json::describe(args) + ", expected struct IssueParams");
}

// Some character that is not white space, and at most `limit` characters.
bool fits(const std::string& text, std::size_t limit) {
    // Trimming serves the blank test alone. The length is that of the untrimmed text, so 299
    // letters followed by two spaces count as 301 and exceed a limit of 300.
    return !utf8::trim(text).empty() && utf8::length(text) <= limit;
}

// Also the answer for a text of nothing but spaces, although its length is above zero. For the
// summary it reads "summary must contain 1–300 characters."
std::string out_of_bounds(const char* key, std::size_t limit) {
    return std::string(key) + " must contain 1\u2013" + std::to_string(limit) + " characters.";
}

}  // namespace

const char* const description =
    "Log a local report when something seems broken, confusing, or a needed capability is missing. Include a short "
    "summary and a thorough description of what you tried and what happened. Report only issues encountered in this "
    "task; no report is required. Continue the user's task when possible. Do not include credentials or private media "
    "contents.";

json parameters() {
    // A minLength of 1 would accept a single space, which record refuses through fits.
    return {{"type", "object"},
            {"properties",
             {{"summary", {{"type", "string"}, {"minLength", 1}, {"maxLength", summary_limit}}},
              {"thorough_description", {{"type", "string"}, {"minLength", 1}, {"maxLength", description_limit}}}}},
            {"required", {"summary", "thorough_description"}},
            {"additionalProperties", false}};
}

responses::Tool tool(const std::shared_ptr<tools::Session>& session) {
    return tools::Session::tool(session, "agent.report_issue", description, parameters());
}

Result<json> record(tools::Session& session, const json& args) {
    IssueParams params = TRY(decode(args));
    if (!fits(params.summary, summary_limit)) return fail(out_of_bounds("summary", summary_limit));
    if (!fits(params.thorough_description, description_limit))
        return fail(out_of_bounds("thorough_description", description_limit));
    // One id serves as both the file name and the id field, and is returned to the model, so a
    // report can be found from the answer.
    std::string id = model::id();
    json run_id;
    {
        // The id is copied out under the lock, which is released before any file work. A record
        // that is not an object, or has no id, leaves null and fails the string test below.
        std::lock_guard lock(session.run->record_mutex);
        run_id = session.run->record.is_object() && session.run->record.contains("id") ? session.run->record["id"]
                                                                                        : json();
    }
    if (!run_id.is_string()) return fail("Missing run ID");

    auto folder = session.state->data_dir / "agent-issues";
    std::error_code error;
    // The error_code form reports failure without throwing, and a folder that already exists is
    // not an error.
    std::filesystem::create_directories(folder, error);
    if (error) return fail(error.message());
    // The writer orders keys by their bytes, which is the report's own order: id, runId,
    // summary, thorough_description.
    json issue = {{"id", id},
                  {"runId", run_id},
                  {"summary", params.summary},
                  {"thorough_description", params.thorough_description}};
    // A failed write returns here, so recorded is answered as true only after the write has
    // reported success.
    TRY(atomic_write(folder / (id + ".json"), quorvelle::json::write_pretty(issue)));
    return json{{"id", id}, {"recorded", true}};
}

}  // namespace quorvelle::chat::agent::issues
