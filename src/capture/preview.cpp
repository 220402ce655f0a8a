/*
 * Runs recorder processes that each deliver one still image of a display or window. PreviewManager
 * starts the child and keeps its handle together with the sending end of a cancel signal, while
 * the PreviewAttempt it returns carries a duplicate of the output pipe and the receiving end. A
 * request calls begin, waits on the attempt, then hands the outcome to finish, which compares
 * attempt ids because a newer preview may have taken over during the wait.
 */
#include "capture/preview.h"

#include <cctype>

#include "json/number.h"
#include "model/project.h"

namespace quorvelle::capture::preview {
namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Both bounds are inclusive. A missing member, or one that whole_number cannot read, counts as out
// of range.
bool within(const nlohmann::json& reply, const char* key, std::uint64_t low, std::uint64_t high) {
    auto member = reply.find(key);
    if (member == reply.end()) return false;
    auto value = json::whole_number(*member);
    return value && *value >= low && *value <= high;
}

}  // namespace

std::optional<std::string> canonical_uuid(std::string_view text) {
    // Just one wrapper is removed. Braces are accepted only round the 36-character hyphenated form
    // (38 in all), so 32 braced digits fail the length tests below.
    if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            // Rejects a missing hyphen at these four positions as well as a stray one elsewhere,
            // which leaves exactly 32 characters in `digits`.
            if (dash != (text[i] == '-')) return std::nullopt;
            if (!dash) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        digits = std::string(text);
    } else {
        return std::nullopt;
    }
    std::string canonical;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (!is_hex(digits[i])) return std::nullopt;
        // Here `i` counts digits without hyphens, so 8, 12, 16 and 20 give the groups 8-4-4-4-12.
        if (i == 8 || i == 12 || i == 16 || i == 20) canonical.push_back('-');
        canonical.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i]))));
    }
    return canonical;
}

Result<nlohmann::json> accept_reply(const nlohmann::json& reply, const std::string& source_type,
                                    std::uint32_t source_id) {
    if (!reply.is_object()) return fail("Mismatched source preview");
    auto id = reply.find("sourceId");
    auto type = reply.find("sourceType");
    bool same_id = id != reply.end() && json::whole_number(*id) == std::uint64_t{source_id};
    bool same_type = type != reply.end() && type->is_string() && *type == source_type;
    if (!same_id || !same_type) return fail("Mismatched source preview");
    // Comes after the source match, so a recorder error that does not name the requested source is
    // answered as a mismatch.
    if (reply.contains("error")) return fail(event_error(reply));
    auto image = reply.find("image");
    // A matching reply without image text is accepted as it is; the size rules apply only when
    // there is an image.
    if (image == reply.end() || !image->is_string()) return reply;
    const auto& data = image->get_ref<const std::string&>();
    bool good = data.starts_with(jpeg_prefix) && data.size() <= max_image && within(reply, "width", 1, 640) &&
                within(reply, "height", 1, 400);
    if (!good) return fail("Invalid source preview");
    return reply;
}

Result<nlohmann::json> PreviewAttempt::wait(milliseconds limit) {
    auto output = output_.read_all(max_output, process::Clock::now() + limit, &cancel_);
    if (!output) {
        switch (output.error().kind) {
            case WaitStop::Kind::cancelled: return fail("Preview cancelled");
            case WaitStop::Kind::timed_out: return fail("Preview timed out");
            case WaitStop::Kind::failed: return fail(output.error().text);
        }
    }
    if (output->over_limit) return fail("Preview exceeds size limit");
    auto reply = TRY(parse_last_event(output->bytes));
    return accept_reply(reply, source_type_, source_id_);
}

Result<PreviewAttempt> PreviewManager::begin(const nlohmann::json& params) {
    if (closed_) return fail(shutting_down);
    auto helper = TRY(helper_path());
    auto type = params.find("sourceType");
    if (type == params.end() || !type->is_string() || (*type != "display" && *type != "window")) {
        return fail("Preview sourceType must be display or window");
    }
    auto source_id = TRY(parse_source_id(params));
    if (!source_id) return fail("Choose a preview source");
    std::string request_id;
    auto request = params.find("requestId");
    if (request != params.end() && request->is_string()) {
        auto canonical = canonical_uuid(request->get_ref<const std::string&>());
        if (!canonical) return fail("Invalid preview request ID");
        request_id = *canonical;
    } else {
        request_id = model::id();
    }
    // The parameter checks all come first, so a malformed request leaves the running preview
    // alone. A spawn failure after this point leaves no live preview.
    cancel();
    const std::string source_type = type->get<std::string>();
    auto child = process::Child::spawn(
        process::Command{helper.string(), {"preview", source_type, std::to_string(*source_id)}},
        {process::Child::Stdio::inherit, process::Child::Stdio::pipe, process::Child::Stdio::null});
    if (!child) return fail(child.error().detail);
    if (child->output_fd() < 0) return fail("Missing preview output");
    // The duplicate has to be made while the child's descriptor is still open; from then on the
    // attempt reads without touching the manager's handle.
    auto output = TRY(LineReader::duplicate(child->output_fd()));
    child->close_output();
    auto [sender, receiver] = cancel_channel();
    // Fresh for each start, unlike request_id, which the client may repeat: two previews with the
    // same request id are still told apart by finish.
    std::string attempt_id = model::id();
    pending_.emplace(Pending{std::move(*child), attempt_id, request_id, std::move(sender)});
    return PreviewAttempt(std::move(output), attempt_id, source_type, *source_id, std::move(receiver));
}

Result<nlohmann::json> PreviewManager::finish(const std::string& attempt_id, Result<nlohmann::json> result) {
    // A replaced or cancelled attempt loses its result here, even a good image that arrived just
    // before the lock was taken.
    if (!pending_ || pending_->attempt_id != attempt_id) return fail(closed_ ? shutting_down : "Preview cancelled");
    cancel();
    return result;
}

void PreviewManager::cancel() {
    if (!pending_) return;
    // Emptied before the kill, so the manager already has no live preview while kill_and_reap
    // blocks.
    Pending ended = std::move(*pending_);
    pending_.reset();
    ended.cancel.fire();  // before the kill, so the waiter answers "Preview cancelled"
    kill_and_reap(ended.child);
}

void PreviewManager::close() {
    closed_ = true;
    cancel();
}

void PreviewManager::cancel_if(const std::optional<std::string>& request_id) {
    if (!pending_) return;
    if (request_id) {
        auto canonical = canonical_uuid(*request_id);
        if (!canonical || *canonical != pending_->request_id) return;
    }
    cancel();
}

void PreviewManager::reap_abandoned() {
    // The receiver lives inside the PreviewAttempt, so it is gone once the request has dropped the
    // attempt without calling finish.
    if (!pending_ || !pending_->cancel.receiver_gone()) return;
    pending_->child.kill();
    pending_.reset();  // the handle reaps the killed child in the background
}

}  // namespace quorvelle::capture::preview
