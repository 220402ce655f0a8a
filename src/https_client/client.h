#pragma once
// HTTPS requests to the hosted services (the account service, the model catalog), on
// libcurl.
//
// Every request is HTTPS only, never follows a redirect (a 3xx is just another status),
// speaks HTTP/1.1 and goes over a connection of its own that is closed afterwards: a
// reused connection that turns out dead makes libcurl send the request again, which
// must never happen to a grant that rotates a token or to a paid request. Nothing here
// retries. Proxies come from the usual environment variables (https_proxy, no_proxy);
// trust is the system's CA store plus, optionally, one extra PEM file.
//
// A reply's status line and declared length are looked at before any body byte is
// read: only 2xx bodies are read at all, and a body is refused as soon as it is
// declared or grows larger than the caller's limit.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvelle::https_client {

inline constexpr std::size_t default_body_limit = 16 * 1024 * 1024;

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds timeout{120'000};  // the whole request, unless a request sets its own
    // PEM certificates trusted besides the system's store (a private CA, a test CA).
    std::optional<std::filesystem::path> extra_ca_file;
};

struct Header {
    std::string name;
    std::string value;
};

enum class Method { get, post };

struct Request {
    Method method = Method::get;
    std::string url;  // must be https
    std::vector<Header> headers;
    // Sent as it stands with its Content-Length; a POST without one sends an empty body.
    std::optional<std::string> body;
    // Replaces the client's whole-request time-out for this request.
    std::optional<std::chrono::milliseconds> timeout;
    // Largest body accepted; a larger declared length or body fails with too_large.
    std::size_t max_body = default_body_limit;
};

struct Response {
    long status = 0;
    std::string body;  // only read for 2xx statuses; empty otherwise
};

enum class Failure {
    no_reply,     // no complete status line and header: connection, TLS, time-out
    too_large,    // the declared or received body passed max_body
    interrupted,  // the body broke off (connection lost, time-out) after the header
    cancelled,    // the caller's cancel check answered true
};

struct Error {
    Failure kind;
    std::string detail;  // libcurl's description, for diagnostics; never holds request data
};

// Polled about every 50 ms while a request runs; true aborts it.
using Cancel = std::function<bool()>;

class Client {
public:
    // Fails with one sentence when the extra CA file cannot be read or holds no
    // certificate.
    static Result<Client> create(ClientOptions options = {});

    // Sends one request and waits for its reply, at most the time-out, and returns
    // within about 100 ms of `cancel` turning true. Safe to call from several threads
    // at once.
    std::expected<Response, Error> send(const Request& request, const Cancel& cancel = {}) const;

    const ClientOptions& options() const { return options_; }

    struct Trust;  // the extra certificates, parsed once

private:
    Client() = default;
    ClientOptions options_;
    std::shared_ptr<const Trust> trust_;
};

}  // namespace quorvelle::https_client
