#pragma once
// A small keychain layer on the Secret Service (libsecret): the one session item of
// quorvelle-account, looked up by its service and account attributes only, so an item
// written by another program under any schema name is the same item.
//
// Failures are reported as the numeric status codes of a generic-password keychain
// (item not found, interaction not allowed, ...), because those numbers are what the
// helper's callers see in its failure text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvelle::keychain {

using Status = std::int32_t;

namespace status {
inline constexpr Status success = 0;
inline constexpr Status io = -36;                          // reading the input or writing the result failed
inline constexpr Status param = -50;                       // bad action, size or argument
inline constexpr Status internal_component = -2070;        // any other Secret Service failure
inline constexpr Status not_available = -25291;            // no session bus or no Secret Service
inline constexpr Status duplicate_item = -25299;           // add while an item already matches
inline constexpr Status item_not_found = -25300;
inline constexpr Status no_default_keychain = -25307;      // no usable default collection
inline constexpr Status interaction_not_allowed = -25308;  // a match is still locked
}  // namespace status

// The attributes that identify the item; every operation matches on exactly these.
struct Query {
    std::string service;
    std::string account;
};

// The result of copy_matching: `data` is set when status is success and the item's
// secret could be read.
struct Found {
    Status status = status::success;
    std::optional<std::string> data;
};

// One connection to the Secret Service on the session bus, with an encrypted session
// for transferring secrets. Every search asks the service to unlock what it finds;
// a match that stays locked (the user dismissed the prompt, or no prompt can be shown)
// fails with interaction_not_allowed instead of reading as absent.
class Keychain {
public:
    // Connects to the service. Failure: not_available when there is no session bus or
    // no Secret Service answers on it. Never falls back to any other storage.
    static std::unique_ptr<Keychain> connect(Status& failure);
    ~Keychain();
    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;

    // The secret of the matching item (the most recently modified one when several
    // match). item_not_found when nothing matches; success without data when the
    // service reports the item but hands over no secret.
    Found copy_matching(const Query& query);

    // Replaces the secret of every matching item, keeping each item's collection,
    // label and attributes. item_not_found when nothing matches (nothing is written).
    Status update(const Query& query, std::string_view data);

    // Creates the item in the default persistent collection (never the in-memory
    // session collection), with `label` as its visible name. duplicate_item when an
    // item already matches; no_default_keychain when the service has no default
    // collection or it is the session collection.
    Status add(const Query& query, std::string_view data, const std::string& label);

    // Deletes every matching item. item_not_found when nothing matches.
    Status remove(const Query& query);

private:
    struct Connection;
    explicit Keychain(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

}  // namespace quorvelle::keychain
