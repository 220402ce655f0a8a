#pragma once
// A failure that code acts on: its kind, which the caller decides on, beside the one
// sentence the user reads. The sentence is only shown, never compared; a path whose
// callers never look past the sentence keeps the plain Result<T>.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace quorvelle {

enum class FailureKind {
    failed,     // anything a caller passes on without deciding on it
    cancelled,  // the caller's cancel flag was seen set
    ended,      // a stream ended before all that was asked of it had come
    stalled,    // a child delivered nothing (or took nothing) for longer than its bound
    too_large,  // the input passed its byte limit
    too_deep,   // the input nests deeper than its limit
    busy,       // passing trouble of a busy machine (work that ran out of its time): the
                // same request may well succeed when asked again
};

struct Failure {
    FailureKind kind = FailureKind::failed;
    std::string sentence;

    // A sentence alone is a plain failure, so that `return fail("...")` and TRY of a
    // Result both work in a function that returns Fallible<T>.
    Failure(std::string plain) : sentence(std::move(plain)) {}
    Failure(FailureKind kind, std::string sentence) : kind(kind), sentence(std::move(sentence)) {}
};

template <class T>
using Fallible = std::expected<T, Failure>;

// The failure half of a Fallible, for `return fail(FailureKind::too_large, "...");`.
inline std::unexpected<Failure> fail(FailureKind kind, std::string sentence) {
    return std::unexpected<Failure>(Failure(kind, std::move(sentence)));
}

// What an export says when its cancel flag stops it, wherever in the export that is.
inline constexpr const char* export_cancelled_sentence = "Export cancelled";

inline std::unexpected<Failure> export_cancelled() { return fail(FailureKind::cancelled, export_cancelled_sentence); }

// The same outcome with the sentence only, where it leaves for a caller that only shows it.
template <class T>
Result<T> sentence_only(Fallible<T> outcome) {
    if (!outcome) return quorvelle::fail(std::move(outcome.error().sentence));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*outcome);
    }
}

}  // namespace quorvelle
