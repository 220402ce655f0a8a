/*
 * Fetches a model's catalog entry and derives from it what a paid request needs. model_info
 * answers from a process-wide map or downloads the listing and lets catalog_entry pick the model
 * out of it; only a successful result is stored, so a failed lookup is tried again on the next
 * call. The remaining checks and parameter builders work on an entry the caller passes in and make
 * no request.
 */
#include "chat/provider.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "common/json_member.h"
#include "common/utf8.h"
#include "json/read.h"

namespace quorvelle::chat::provider {
namespace {

using nlohmann::json;

std::mutex models_mutex;
std::map<std::string, json> models;  // MODELS: guarded by models_mutex, never held across a request

// Anything but an array holds nothing, so a capability list missing from the entry reads as
// unsupported.
bool array_holds(const json& array, const std::string& text) {
    if (!array.is_array()) return false;
    return std::any_of(array.begin(), array.end(), [&](const json& value) { return value == text; });
}

// The price must be a JSON string that is a number from its first character to its last:
// "0.000002" passes, while "0.000002 USD" and the bare JSON number 0.000002 are refused.
Result<double> price(const json& entry, const char* key) {
    json value = json_member_or_null(json_member_or_null(entry, "pricing"), key);
    auto unavailable = [] { return fail("Model prices unavailable; no request was made."); };
    if (!value.is_string()) return unavailable();
    const std::string& text = value.get_ref<const std::string&>();
    double number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return unavailable();
    // from_chars also accepts "inf" and "nan", so parsing without an error is not enough.
    if (!std::isfinite(number) || number < 0) return unavailable();
    // "-0" gets past the test for negatives; this turns it into plain zero.
    return number == 0 ? 0.0 : number;
}

// The floor is applied last, so a free model still gets a ceiling of 0.01 rather than 0.
double bounded(double value, double most) { return std::max(std::min(value, most), 0.01); }

// A value that is not valid UTF-8 is treated as unset, which makes agent_parameters use its
// default.
std::optional<std::string> effort_variable() {
    const char* value = std::getenv("QUORVELLE_REASONING_EFFORT");
    if (!value) return std::nullopt;
    std::string text(value);
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (!utf8::next(text, pos)) return std::nullopt;
    }
    return text;
}

}  // namespace

Result<json> catalog_entry(std::string_view body, const std::string& model) {
    // Anyone who can answer for the catalog's host writes this text: a catalog nested
    // deeper than any real one is invalid data, not a value to copy around.
    auto read = quorvelle::json::read(body, {.max_depth = quorvelle::json::outside_max_depth,
                                             .duplicate_keys = quorvelle::json::DuplicateKeys::keep_last});
    if (!read) return fail("OpenRouter model discovery returned invalid data.");
    json data = json_member_or_null(*read, "data");
    if (!data.is_array()) return fail("Configured model was not found in OpenRouter's catalog.");
    // The id must match exactly, and the first matching entry wins.
    auto found = std::find_if(data.begin(), data.end(), [&](const json& entry) { return json_member_or_null(entry, "id") == model; });
    if (found == data.end()) return fail("Configured model was not found in OpenRouter's catalog.");
    return *found;
}

// The cache is keyed by the model alone, so a kept entry is returned whatever base_url is passed.
Result<json> model_info(const https_client::Client& client, const std::string& base_url, const std::string& model,
                        const https_client::Cancel& cancel) {
    {
        std::lock_guard lock(models_mutex);
        if (auto found = models.find(model); found != models.end()) return found->second;
    }
    https_client::Request request;
    request.method = https_client::Method::get;
    request.url = base_url + "/api/v1/models";
    request.max_body = catalog_body_limit;
    auto reply = client.send(request, cancel);
    if (!reply) {
        // These two kinds mean that no usable answer arrived; other failures are reported as
        // invalid data.
        if (reply.error().kind == https_client::Failure::no_reply || reply.error().kind == https_client::Failure::cancelled)
            return fail("Could not verify this model's capabilities. No paid request was made.");
        return fail("OpenRouter model discovery returned invalid data.");
    }
    if (reply->status < 200 || reply->status > 299)
        return fail("OpenRouter model discovery is unavailable. No paid request was made.");
    json entry = TRY(catalog_entry(reply->body, model));
    {
        std::lock_guard lock(models_mutex);
        // The lock was free during the request, so two threads may both have fetched the entry;
        // the later one simply overwrites the earlier.
        models[model] = entry;
    }
    return entry;
}

bool supports(const json& entry, const std::string& kind) {
    return array_holds(json_member_or_null(json_member_or_null(entry, "architecture"), "input_modalities"), kind);
}

// Both token prices must be usable, or there are no caps at all. A prompt price of "0.0000004"
// gives 0.8; a completion price of "0.00001" gives 20, which is cut to 12.
Result<json> price_caps(const json& entry) {
    double prompt = TRY(price(entry, "prompt"));
    double completion = TRY(price(entry, "completion"));
    return json{{"completion", bounded(2'000'000 * completion, 12)},
                {"image", 0.02},
                {"prompt", bounded(2'000'000 * prompt, 3)},
                {"request", 0.01}};
}

Result<json> agent_parameters(const json& entry) {
    auto variable = effort_variable();
    json caps = TRY(price_caps(entry));
    json parameters = {{"provider", {{"max_price", caps}, {"require_parameters", true}, {"sort", "price"}}}};
    std::string effort = variable.value_or("medium");
    // Refused before the catalog is consulted, so these efforts fail even for a model that lists
    // them.
    if (effort == "none" || effort == "minimal" || effort == "low")
        return fail("The internal AI route requires at least medium reasoning.");
    if (!array_holds(json_member_or_null(json_member_or_null(entry, "reasoning"), "supported_efforts"), effort))
        return fail("Requested reasoning effort is not supported by this model's catalog entry.");
    parameters["reasoning"] = {{"effort", effort}, {"summary", "auto"}};
    parameters["include"] = json::array({"reasoning.encrypted_content"});
    parameters["store"] = false;
    // Sent only when the entry lists it: require_parameters is set above, so an unsupported
    // parameter could rule out providers.
    if (array_holds(json_member_or_null(entry, "supported_parameters"), "temperature")) parameters["temperature"] = 0.2;
    return parameters;
}

Result<void> reserve_bound(const json& entry, std::uint64_t, std::uint64_t) {
    json context = json_member_or_null(entry, "context_length");
    // A value built in code is a signed integer even when it is positive.
    bool positive = context.is_number_unsigned() ? context.get<std::uint64_t>() > 0
                                                 : context.is_number_integer() && context.get<std::int64_t>() > 0;
    if (!positive)
        return fail("Model context limits are unavailable; no paid request was made.");
    // Called only for its failure; the caps themselves are dropped.
    TRY(price_caps(entry));
    return {};
}

// The next model_info call for any model downloads the listing again.
void forget_catalog() {
    std::lock_guard lock(models_mutex);
    models.clear();
}

}  // namespace quorvelle::chat::provider
