#pragma once
// The activity gate counts the project and media operations that are running and refuses
// new ones while an update of the application installs. A command takes a Permit before
// its work starts; the permit gives its slot back when it is destroyed, however the work
// ends.

#include <cstdint>
#include <mutex>

#include "common/result.h"

namespace quorvelle::activity {

struct State {
    std::uint64_t operations = 0;  // operation permits handed out and not yet given back
    bool updating = false;         // set while an update permit is held
};

class ActivityGate;

class Permit {
public:
    enum class Kind { operation, update };

    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    // Gives the slot back: an operation permit lowers the count, an update permit clears
    // `updating`. Never fails.
    ~Permit();

    Kind kind() const { return kind_; }

private:
    friend class ActivityGate;
    Permit(ActivityGate* gate, Kind kind) : gate_(gate), kind_(kind) {}
    void release() noexcept;

    ActivityGate* gate_;  // null once moved from
    Kind kind_;
};

// The gate must outlive every permit it hands out (it lives in the application state for
// the life of the process). Its lock is held only to count, never while waiting.
class ActivityGate {
public:
    ActivityGate() = default;
    ActivityGate(const ActivityGate&) = delete;
    ActivityGate& operator=(const ActivityGate&) = delete;

    // An operation permit, or "An update is installing" while an update permit is held
    // (the count is then left unchanged).
    Result<Permit> operation();

    // An update permit: sets `updating` until the permit is destroyed, so that every
    // operation request in between is refused. "An update is installing" when one is
    // already held. Nothing in the core takes one yet; it exists for the installer.
    Result<Permit> update();

    // A copy of the counters, for status reports and tests.
    State state() const;

private:
    friend class Permit;
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace quorvelle::activity
