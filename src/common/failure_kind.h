#pragma once
// The kind of a failure that travels as its sentence alone (Result<T>) through layers
// that carry nothing else, up to the API, which answers a busy failure (passing trouble of
// a busy machine: work that ran out of its time) with its own status, since the same
// request may well succeed a moment later; every other failure is the request's own.
//
// The code that makes a busy failure marks it on its thread, and the caller at the edge,
// on the same thread, asks the kind of the sentence it finally got. Only that very
// sentence counts: a failure made later on the thread, or any other sentence, is not
// busy.

#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/result.h"

namespace quorvelle {

// The failure `message`, marked busy on this thread.
std::unexpected<std::string> fail_busy(std::string message);

// The kind of the failure `message` that reached the caller on this thread: busy when it
// is the sentence this thread last marked busy since forget_failure_kind, else failed.
FailureKind failure_kind(std::string_view message);

// Forgets this thread's mark, before a new command runs on it.
void forget_failure_kind();

}  // namespace quorvelle
