#pragma once
// Still previews of a display or window while the user chooses what to record. At most
// one preview process is alive: a new request ends the previous one, a cancel request
// ends the current one, and a preview whose requester has gone is killed.
//
// The capture lock is held for begin and finish only; the wait in between runs without
// it, so a preview never blocks status queries, cancels or a newer preview.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/recorder.h"
#include "common/result.h"

namespace quorvelle::capture::preview {

// The largest preview output read, and the image rules of an accepted reply.
inline constexpr std::size_t max_output = 262144;
inline constexpr std::size_t max_image = 220000;
inline constexpr const char* jpeg_prefix = "data:image/jpeg;base64,";

// A UUID in any of its usual text forms (hyphenated, 32 digits, braced, "urn:uuid:")
// as lowercase hyphenated text; nothing when the text is not a UUID.
std::optional<std::string> canonical_uuid(std::string_view text);

// The waiting side of one preview, held by the request outside the manager.
class PreviewAttempt {
public:
    // The accepted reply, returned unchanged; or "Preview cancelled", "Preview timed
    // out", "Preview exceeds size limit", "Mismatched source preview", the recorder's
    // error, "Invalid source preview".
    Result<nlohmann::json> wait(milliseconds limit);

    const std::string& attempt_id() const { return attempt_id_; }

private:
    friend class PreviewManager;
    PreviewAttempt(LineReader output, std::string attempt_id, std::string source_type, std::uint32_t source_id,
                   CancelReceiver cancel)
        : output_(std::move(output)), attempt_id_(std::move(attempt_id)), source_type_(std::move(source_type)),
          source_id_(source_id), cancel_(std::move(cancel)) {}

    LineReader output_;
    std::string attempt_id_;
    std::string source_type_;
    std::uint32_t source_id_;
    CancelReceiver cancel_;
};

// Checks a preview reply for the requested source; the reply is returned unchanged.
Result<nlohmann::json> accept_reply(const nlohmann::json& reply, const std::string& source_type, std::uint32_t source_id);

// Callers hold the capture lock around every call.
class PreviewManager {
public:
    // Checks `sourceType` ("display" or "window"), `sourceId` (required) and `requestId`
    // (a UUID when given), ends the live preview, starts the recorder's preview command
    // and keeps it as the live one. Once closed, refuses with `shutting_down` before
    // anything else.
    Result<PreviewAttempt> begin(const nlohmann::json& params);

    // The attempt's result when it is still the live preview (which is then ended and
    // reaped), else "Preview cancelled" (`shutting_down` once closed).
    Result<nlohmann::json> finish(const std::string& attempt_id, Result<nlohmann::json> result);

    // Ends the live preview: kills and reaps its recorder and wakes its waiter.
    void cancel();

    // With no request id, or the live preview's (compared in canonical form), cancel();
    // otherwise nothing.
    void cancel_if(const std::optional<std::string>& request_id);

    // Kills and forgets a live preview whose requester has gone.
    void reap_abandoned();

    // The shutdown begins: the live preview is ended and its waiter, like every later
    // begin, answers `shutting_down`; no preview recorder starts from now on.
    void close();

    bool pending() const { return pending_.has_value(); }

private:
    struct Pending {
        process::Child child;
        std::string attempt_id;
        std::string request_id;
        CancelSender cancel;
    };
    std::optional<Pending> pending_;
    bool closed_ = false;
};

}  // namespace quorvelle::capture::preview
