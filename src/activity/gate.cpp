/*
 * Hands out permits under one mutex and takes them back through Permit::release, which both the
 * destructor and move assignment call.
 */
#include "activity/gate.h"

#include <utility>

namespace quorvelle::activity {

// Clearing the source's gate makes its destructor do nothing, so a slot is given back once.
Permit::Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), kind_(other.kind_) {}

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // The slot held so far goes back first; overwriting gate_ would leave it taken for good.
        release();
        gate_ = std::exchange(other.gate_, nullptr);
        kind_ = other.kind_;
    }
    return *this;
}

Permit::~Permit() { release(); }

void Permit::release() noexcept {
    if (!gate_) return;
    std::lock_guard lock(gate_->mutex_);
    if (kind_ == Kind::update) {
        gate_->state_.updating = false;
    } else if (gate_->state_.operations > 0) {
        // The count is unsigned, so lowering it at 0 would wrap to a huge value.
        gate_->state_.operations -= 1;
    }
    gate_ = nullptr;
}

Result<Permit> ActivityGate::operation() {
    std::lock_guard lock(mutex_);
    // Test and increment share one lock, so no update can begin between them.
    if (state_.updating) return fail("An update is installing");
    state_.operations += 1;
    return Permit(this, Permit::Kind::operation);
}

Result<Permit> ActivityGate::update() {
    std::lock_guard lock(mutex_);
    if (state_.updating) return fail("An update is installing");
    state_.updating = true;
    return Permit(this, Permit::Kind::update);
}

State ActivityGate::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace quorvelle::activity
