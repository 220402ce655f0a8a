#pragma once
// The local HTTP/1.1 server: four routes behind one access middleware, on a listener bound
// to 127.0.0.1. Each connection is served on a thread of its own, so a command that waits
// minutes never holds up another request.
//
// What a peer can hold is bounded: a request's header and body must arrive within their
// time limits, an idle kept-alive connection is closed, a client that takes nothing of an
// answer is dropped, and the number of open connections is capped. At the cap the
// connection that has waited longest for a request is closed to make room; when every
// connection is busy with a request the newcomer gets a 503 with one sentence.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/failure.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace quorvelle::server {

// What a media route serves: the file, open for reading, and its name (which gives the
// content type); nothing (404); or, when the file's drive does not answer within the
// drive bound, `unavailable`, the sentence answered 503 with {"error": sentence}.
struct MediaFile {
    UniqueFd fd;
    std::filesystem::path name;
    std::string unavailable;
};

// Opens a file for a media route without waiting on a FIFO put in its place: a regular
// file only, else nothing.
UniqueFd open_served_file(const std::filesystem::path& path);

// What the HTTP layer needs of the application. Every callback may be called from many
// connection threads at once.
struct Services {
    std::string token;  // the API token every request must present
    // Runs one command and gives its answer as JSON text, sent as it stands; its failure
    // is answered 400 with {"error": sentence}, or 503 when it is of the busy kind
    // (passing trouble: the same request may well succeed when asked again).
    std::function<Fallible<std::string>(const std::string& method, nlohmann::json params)> dispatch;
    // Called before a command runs; what it gives is kept until the command's answer is
    // written (or its writing failed), so that whoever waits on it knows the client has
    // its answer. May be empty, and may give nothing.
    std::function<std::shared_ptr<void>(const std::string& method)> hold_answer;
    // The media file (thumbnail false) or thumbnail (true) of the current project's source
    // with that id, opened; none when there is no such source, it has no thumbnail or its
    // file cannot be opened. Answers within the drive bound, whatever the file's drive does.
    std::function<MediaFile(const std::string& id, bool thumbnail)> media_file;
    // Writes a JSON answer as the core writes every JSON text.
    std::function<std::string(const nlohmann::json&)> write_json;
};

// The request body limit of POST "/api", chunked bodies included.
inline constexpr std::size_t body_limit = 1048576;

// The refusal past the connection cap.
inline constexpr const char* too_many_connections = "The local API has too many open connections; try again shortly.";

struct ConnectionLimits {
    // From the accept, or from the first byte of a kept-alive connection's next request,
    // to the end of its header.
    std::chrono::milliseconds header_timeout{10'000};
    // How long a kept-alive connection may wait for its next request.
    std::chrono::milliseconds idle_timeout{30'000};
    // The whole body of one request, from the end of its header.
    std::chrono::milliseconds body_timeout{30'000};
    // How long a client may take no byte of an answer before it is dropped.
    std::chrono::milliseconds write_stall_timeout{60'000};
    // Open connections at most; 0 takes a quarter of the descriptor limit, at most 256.
    std::size_t max_connections = 0;
};

class Listener {
public:
    // Binds 127.0.0.1 on a port the system chooses. Fails with the system's error text.
    static Result<Listener> bind_loopback();

    std::uint16_t port() const;

    // Starts accepting on a thread of its own, which runs until the process ends; each
    // connection gets a thread. When accepting fails for good it writes "Quorvelle local
    // API stopped: " and the error to standard error and ends; nothing restarts it.
    void serve(std::shared_ptr<const Services> services, ConnectionLimits limits = {});

    // Whether no request is in this listener's hands: no connection waits to be accepted,
    // and every open one waits for its next request with no byte of it arrived (none is
    // read, handled or answered just now). Any thread may call the function, also once
    // this Listener is gone.
    std::function<bool()> idle_probe() const;

    // For the end of the process: closes the door without shutting anyone out who came.
    // From its call no connection is taken any more (a client that connects now is
    // refused, never let in and then reset), and every connection that had already
    // reached the listener is accepted and served as usual: the function returns once
    // they are all in this listener's hands, or after `bound`. A connection accepted
    // within the last quarter second that has sent no byte yet counts as holding a
    // request for idle_probe, so the process does not end under a client that connected
    // and is about to write. Any thread may call it, also once this Listener is gone.
    std::function<void(std::chrono::milliseconds bound)> door_closer() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace quorvelle::server
