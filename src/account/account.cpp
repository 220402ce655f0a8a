#include "account/account.h"

namespace quorvelle::account {

Account::Account() = default;

nlohmann::json Account::status() {
    std::lock_guard lock(session_mutex_);
    return nlohmann::json{
        {"configured", configured_}, {"signedIn", false}, {"email", nullptr}, {"pending", false}, {"error", nullptr}};
}

Result<nlohmann::json> Account::begin_login() {
    std::lock_guard lock(session_mutex_);
    if (!configured_) return fail("Account services are not configured for this build");
    return nlohmann::json{{"pending", true}};
}

Result<nlohmann::json> Account::logout() {
    std::lock_guard lock(session_mutex_);
    return nlohmann::json{{"signedOut", true}};
}

}  // namespace quorvelle::account
