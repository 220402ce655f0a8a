/*
 * Remembers per thread the last sentence marked busy, and tells a failure's kind by comparing its
 * text with that.
 */
#include "common/failure_kind.h"

#include <optional>

namespace quorvelle {
namespace {

thread_local std::optional<std::string> marked_busy;

}  // namespace

std::unexpected<std::string> fail_busy(std::string message) {
    // Copied first, since the return moves the message away.
    marked_busy = message;
    return fail(std::move(message));
}

FailureKind failure_kind(std::string_view message) {
    return marked_busy && *marked_busy == message ? FailureKind::busy : FailureKind::failed;
}

void forget_failure_kind() { marked_busy.reset(); }

}  // namespace quorvelle
