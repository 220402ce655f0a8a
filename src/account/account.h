#pragma once
// The account with the hosted service. Until sign-in exists the account is built without
// service configuration, so every operation answers as "not configured".

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quorvelle::account {

class Account {
public:
    // Never fails; loads no session.
    Account();

    // True when account services are configured for this build.
    bool configured() const { return configured_; }

    // {"configured", "signedIn", "email", "pending", "error"}. Never fails.
    nlohmann::json status();
    // "Account services are not configured for this build" while not configured.
    Result<nlohmann::json> begin_login();
    // {"signedOut": true}.
    Result<nlohmann::json> logout();

private:
    std::mutex session_mutex_;  // one operation on the session at a time
    bool configured_ = false;
};

}  // namespace quorvelle::account
