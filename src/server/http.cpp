#include "server/http.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <sys/resource.h>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "common/failure.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "drive/bound.h"
#include "server/access.h"
#include "server/connection_file.h"
#include "server/envelope.h"
#include "server/file_responder.h"

namespace quorvelle::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// One open connection as the accept loop sees it. `fd` stays valid while the slot is
// registered: the connection deregisters before it closes its socket.
struct Slot {
    int fd = -1;
    bool waiting = true;  // waiting for (the rest of) a request header: may be closed to make room
    std::chrono::steady_clock::time_point waiting_since;
    bool fresh = true;  // no byte of a request came on it yet
};

struct Listener::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;

    std::mutex mutex;
    std::list<Slot> slots;

    // The door: once `closing`, the accept loop takes what is queued, closes the listening
    // socket and sets `closed` (under `mutex`, told through `door`). `wake` ends its wait.
    std::atomic<bool> closing{false};
    UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    bool closed = false;
    std::condition_variable door;
};

namespace {

using Response = http::response<http::string_body>;
using HeaderParser = http::request_parser<http::empty_body>;

std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

std::optional<std::string> header(const http::request_header<>& req, http::field field) {
    auto it = req.find(field);
    if (it == req.end()) return std::nullopt;
    return std::string(view(it->value()));
}

// The request's value of a header when it is visible text; otherwise none.
std::optional<std::string> visible_header(const http::request_header<>& req, http::field field) {
    auto value = header(req, field);
    if (value && !visible_text(*value)) return std::nullopt;
    return value;
}

Response make_response(http::status status, unsigned version) {
    Response res{status, version};
    return res;
}

Response json_response(http::status status, unsigned version, std::string body) {
    auto res = make_response(status, version);
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    return res;
}

Response error_response(const Services& services, http::status status, unsigned version, std::string_view message) {
    return json_response(status, version, services.write_json(nlohmann::json{{"error", message}}));
}

Response text_response(http::status status, unsigned version, std::string body) {
    auto res = make_response(status, version);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    return res;
}

template <class Fields>
void set_cors(Fields& fields, const std::optional<std::string>& origin) {
    if (!origin || !header_safe(*origin)) return;
    fields.set(http::field::access_control_allow_origin, *origin);
    fields.set(http::field::vary, "Origin");
    fields.set(http::field::access_control_allow_methods, "POST, GET, HEAD, OPTIONS");
    fields.set(http::field::access_control_allow_headers, "Authorization, Content-Type, Range");
    fields.set(http::field::access_control_expose_headers, "Content-Length, Content-Range, Accept-Ranges");
}

std::string debug_value(const std::optional<std::string>& value) {
    if (!value) return "()";
    std::string out = "(\"";
    for (unsigned char c : *value) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 32 || c >= 127) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\")";
}

enum class Route { api, health, media, thumbnail, none };

struct Target {
    std::string path;
    std::optional<std::string> query;
};

Target split_target(std::string_view target) {
    Target t;
    auto question = target.find('?');
    t.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) t.query = std::string(target.substr(question + 1));
    if (t.path.empty()) t.path = "/";
    return t;
}

// The route of a path and, for the media routes, the raw id segment.
Route match(const std::string& path, std::string& segment) {
    if (path == "/api") return Route::api;
    if (path == "/health") return Route::health;
    for (auto [prefix, route] : {std::pair{std::string_view("/media/"), Route::media},
                                 std::pair{std::string_view("/thumbnail/"), Route::thumbnail}}) {
        if (path.starts_with(prefix)) {
            segment = path.substr(prefix.size());
            if (segment.empty() || segment.find('/') != std::string::npos) return Route::none;
            return route;
        }
    }
    return Route::none;
}


using Clock = std::chrono::steady_clock;

// The connection's socket with time limits: reads end with timed_out at the current
// deadline, writes when the client takes nothing for the stall limit. The socket is
// non-blocking and every wait is a poll, so no read or write can hang a thread.
class TimedStream {
public:
    using executor_type = tcp::socket::executor_type;

    TimedStream(tcp::socket& socket, std::chrono::milliseconds write_stall)
        : socket_(socket), write_stall_(write_stall) {
        beast::error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    executor_type get_executor() { return socket_.get_executor(); }
    void read_deadline(Clock::time_point when) { read_deadline_ = when; }

    // Waits until a byte can be read; false at the deadline.
    bool wait_readable(Clock::time_point deadline) { return wait(POLLIN, deadline); }

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        for (;;) {
            std::size_t n = socket_.read_some(buffers, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!wait(POLLIN, read_deadline_)) {
                ec = asio::error::timed_out;
                return 0;
            }
        }
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        auto n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
        for (;;) {
            std::size_t n = socket_.write_some(buffers, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!wait(POLLOUT, Clock::now() + write_stall_)) {
                ec = asio::error::timed_out;
                return 0;
            }
        }
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        beast::error_code ec;
        auto n = write_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

private:
    bool wait(short events, Clock::time_point deadline) {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{socket_.native_handle(), events, 0};
            int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
            if (rc > 0) return true;
            if (rc < 0 && errno != EINTR) return true;  // the read or write reports it
        }
    }

    tcp::socket& socket_;
    std::chrono::milliseconds write_stall_;
    Clock::time_point read_deadline_ = Clock::time_point::max();
};

// One connection, served on its own thread until the client closes it or a request
// leaves the stream in a state that cannot be resumed.
class Connection {
public:
    Connection(tcp::socket socket, std::shared_ptr<const Services> services, std::uint16_t port,
               const ConnectionLimits& limits, std::function<void(bool waiting)> set_waiting,
               std::function<void()> release)
        : socket_(std::move(socket)),
          stream_(socket_, limits.write_stall_timeout),
          services_(std::move(services)),
          port_(port),
          limits_(limits),
          set_waiting_(std::move(set_waiting)),
          release_(std::move(release)) {}

    void run() {
        bool first = true;
        for (;;) {
            HeaderParser parser;
            // The body limit belongs to the "/api" body reader, after the access checks;
            // the header reader must not refuse a large body before a 401 is due.
            parser.body_limit(boost::none);
            beast::error_code ec;
            set_waiting_(true);
            // A kept-alive connection may idle between requests; once a request begins,
            // its header has a time limit of its own (the first one from the accept).
            if (!first && buffer_.size() == 0 && !stream_.wait_readable(Clock::now() + limits_.idle_timeout)) break;
            first = false;
            stream_.read_deadline(Clock::now() + limits_.header_timeout);
            http::read_header(stream_, buffer_, parser, ec);
            set_waiting_(false);
            if (ec) {
                if (ec == asio::error::timed_out) {
                    // Only a peer that began a request hears why it ends.
                    if (buffer_.size() > 0) {
                        auto res = text_response(http::status::request_timeout, 11, "Request header timed out");
                        close_after_ = true;
                        send(res, false);
                    }
                } else if (ec != http::error::end_of_stream && ec != asio::error::connection_reset &&
                           ec != asio::error::eof) {
                    auto res = text_response(http::status::bad_request, 11, "Malformed HTTP request");
                    close_after_ = true;
                    send(res, false);
                }
                break;
            }
            close_after_ = !parser.get().keep_alive();
            body_read_ = false;
            current_ = &parser;
            handle(parser);
            current_ = nullptr;
            if (close_after_ || failed_) break;
        }
        linger_close();
    }

private:
    void handle(HeaderParser& parser) {
        const auto& req = parser.get();
        const unsigned version = req.version();
        auto target = split_target(view(req.target()));
        auto origin = visible_header(req, http::field::origin);

        if (std::getenv("QUORVELLE_HTTP_DEBUG")) {
            log_line(fmt::format("Quorvelle HTTP {} {} origin={} range={} host={}", view(req.method_string()),
                                 target.path, debug_value(header(req, http::field::origin)),
                                 debug_value(header(req, http::field::range)),
                                 debug_value(header(req, http::field::host))));
        }

        // HTTP/1.1 allows one Host; with two, a proxy and this server could each read
        // another one, so the request is refused and the connection not trusted further.
        if (req.count(http::field::host) > 1) {
            auto res = error_response(*services_, http::status::bad_request, version, "Send exactly one Host header");
            close_after_ = true;
            return send(res, false);
        }
        // Two Origin headers name two pages: answering for the first would let the second
        // ride on its permission, so neither is believed.
        if (req.count(http::field::origin) > 1) {
            auto res = error_response(*services_, http::status::bad_request, version, "Send at most one Origin header");
            return send(res, false);
        }
        if (origin && !allowed_origin(*origin, port_)) {
            auto res = error_response(*services_, http::status::forbidden, version, "Origin is not allowed");
            return send(res, false);
        }
        auto host = visible_header(req, http::field::host).value_or("");
        auto own_port = std::to_string(port_);
        if (host != "127.0.0.1:" + own_port && host != "localhost:" + own_port) {
            auto res = error_response(*services_, http::status::forbidden, version, "Localhost requests only");
            return send(res, false);
        }
        if (req.method() == http::verb::options) {
            auto res = make_response(http::status::no_content, version);
            set_cors(res, origin);
            return send(res, false);
        }

        std::optional<std::string> presented;
        if (auto authorization = header(req, http::field::authorization)) {
            if (auto token = bearer_token(*authorization)) presented = std::string(*token);
        }
        if (!presented && target.query &&
            (target.path.starts_with("/media/") || target.path.starts_with("/thumbnail/"))) {
            if (auto token = query_token(*target.query)) presented = std::string(*token);
        }
        if (!presented || !same_secret(*presented, services_->token)) {
            auto res = error_response(*services_, http::status::unauthorized, version,
                                      "Local API authentication required");
            set_cors(res, origin);
            return send(res, false);
        }

        std::string segment;
        Route route = match(target.path, segment);
        const bool get_like = req.method() == http::verb::get || req.method() == http::verb::head;
        const bool head = req.method() == http::verb::head;
        auto finish = [&](Response& res) {
            res.set("x-content-type-options", "nosniff");
            set_cors(res, origin);
            send(res, head);
        };

        switch (route) {
            case Route::none: {
                auto res = make_response(http::status::not_found, version);
                return finish(res);
            }
            case Route::api:
                if (req.method() != http::verb::post) return method_not_allowed(version, "POST", finish);
                return api(parser, version, finish);
            case Route::health: {
                if (!get_like) return method_not_allowed(version, "GET,HEAD", finish);
                auto res = json_response(http::status::ok, version,
                                         fmt::format("{{\"ok\":true,\"version\":\"{}\"}}", core_version));
                return finish(res);
            }
            case Route::media:
            case Route::thumbnail: {
                if (!get_like) return method_not_allowed(version, "GET,HEAD", finish);
                auto id = percent_decode(segment);
                MediaFile file;
                if (id) file = services_->media_file(*id, route == Route::thumbnail);
                if (!file.unavailable.empty()) {
                    auto res = error_response(*services_, http::status::service_unavailable, version,
                                              file.unavailable);
                    return finish(res);
                }
                if (!file.fd && file.name.empty()) {
                    auto res = make_response(http::status::not_found, version);
                    return finish(res);
                }
                return serve_file(req, std::move(file), origin);
            }
        }
    }

    template <class Finish>
    void method_not_allowed(unsigned version, const char* allow, Finish& finish) {
        auto res = make_response(http::status::method_not_allowed, version);
        res.set(http::field::allow, allow);
        finish(res);
    }

    template <class Finish>
    void api(HeaderParser& header_parser, unsigned version, Finish& finish) {
        const auto& req = header_parser.get();
        auto content_type = header(req, http::field::content_type);
        if (!content_type || !json_content_type(*content_type)) {
            auto res = text_response(http::status::unsupported_media_type, version,
                                     "Expected request with `Content-Type: application/json`");
            return finish(res);
        }
        auto too_large = [&] {
            auto res = text_response(http::status::payload_too_large, version,
                                     "Failed to buffer the request body: length limit exceeded");
            close_after_ = linger_ = true;
            finish(res);
        };
        if (auto length = header_parser.content_length(); length && *length > body_limit) return too_large();

        if (auto expect = header(req, http::field::expect); expect && beast::iequals(*expect, "100-continue")) {
            beast::error_code ec;
            asio::write(stream_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
            if (ec) {
                failed_ = true;
                return;
            }
        }
        http::request_parser<http::string_body> parser{std::move(header_parser)};
        parser.body_limit(body_limit);
        beast::error_code ec;
        stream_.read_deadline(Clock::now() + limits_.body_timeout);
        http::read(stream_, buffer_, parser, ec);
        if (ec == http::error::body_limit) return too_large();
        if (ec == asio::error::timed_out) {
            auto res = text_response(http::status::request_timeout, version, "Request body timed out");
            close_after_ = true;
            return finish(res);
        }
        if (ec) {
            auto res = text_response(http::status::bad_request, version,
                                     "Failed to buffer the request body: " + ec.message());
            close_after_ = true;
            return finish(res);
        }
        // The body now lives in the new parser; the caller's parser is spent.
        body_read_ = true;

        auto envelope = read_envelope(parser.get().body());
        if (auto* error = std::get_if<EnvelopeError>(&envelope)) {
            if (error->kind == EnvelopeFailure::syntax) {
                auto res = text_response(http::status::bad_request, version,
                                         "Failed to parse the request body as JSON: " + error->message);
                return finish(res);
            }
            auto res = text_response(http::status::unprocessable_entity, version,
                                     "Failed to deserialize the JSON body into the target type: " + error->message);
            return finish(res);
        }
        auto& request = std::get<ApiRequest>(envelope);
        Fallible<std::string> result = fail("The command failed unexpectedly.");
        // Let go once this function returns, its answer written.
        std::shared_ptr<void> held;
        try {
            if (services_->hold_answer) held = services_->hold_answer(request.method);
            result = services_->dispatch(request.method, std::move(request.params));
        } catch (const std::exception& e) {
            result = fail(std::string("The command failed unexpectedly: ") + e.what());
        }
        if (!result) {
            // Passing trouble (work that ran out of time on a busy machine) answers 503, so
            // that a client asks again; every other failure is the request's own.
            const auto status = result.error().kind == FailureKind::busy ? http::status::service_unavailable
                                                                         : http::status::bad_request;
            auto res = error_response(*services_, status, version, result.error().sentence);
            return finish(res);
        }
        auto res = json_response(http::status::ok, version, std::move(*result));
        finish(res);
    }

    void serve_file(const http::request_header<>& req, MediaFile file, const std::optional<std::string>& origin) {
        const unsigned version = req.version();
        const bool head = req.method() == http::verb::head;
        auto decorate = [&](auto& res) {
            res.set(http::field::cache_control, "private, max-age=3600");
            res.set("x-content-type-options", "nosniff");
            set_cors(res, origin);
        };
        auto plain = [&](http::status status) {
            auto res = make_response(status, version);
            decorate(res);
            send(res, head);
        };

        // The file may lie on a drive that stops answering once it is open: its look and
        // every read take the drive's road, so a request is answered (or its body ended)
        // within the bound, and a read past it goes on alone with what it owns.
        const auto fd = std::make_shared<UniqueFd>(std::move(file.fd));
        const std::filesystem::path& path = file.name;
        // Closing asks a FUSE drive's server too (a flush), which may not answer: the last
        // close is made on a thread of its own, never on the connection's.
        struct CloseApart {
            std::shared_ptr<UniqueFd> fd;
            std::filesystem::path path;
            ~CloseApart() {
                (void)drive::on_own_thread<int>([fd = std::move(fd), path = std::move(path)]() mutable {
                    const auto on_drive = drive::entering(path);
                    fd.reset();
                    return 0;
                });
            }
        } const close_apart{fd, path};
        auto looked = drive::while_drive_answers<std::optional<struct stat>>(
            path, [fd]() -> std::optional<struct stat> {
                struct stat seen {};
                if (::fstat(fd->get(), &seen) != 0) return std::nullopt;
                return seen;
            });
        if (!looked) {
            auto res = error_response(*services_, http::status::service_unavailable, version,
                                      looked.error().holding(path) + "; try again once the drive answers.");
            decorate(res);
            return send(res, head);
        }
        if (!*looked || !S_ISREG((*looked)->st_mode)) return plain(http::status::not_found);
        const struct stat& info = **looked;
        const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
        const std::time_t modified = info.st_mtim.tv_sec;
        const std::string last_modified = http_date(modified);

        auto base = [&](http::status status) {
            http::response<http::empty_body> res{status, version};
            res.set(http::field::last_modified, last_modified);
            res.set(http::field::accept_ranges, "bytes");
            decorate(res);
            return res;
        };
        auto send_header = [&](http::response<http::empty_body>& res) {
            settle();
            res.keep_alive(!close_after_);
            beast::error_code ec;
            http::response_serializer<http::empty_body> serializer{res};
            http::write_header(stream_, serializer, ec);
            if (ec) failed_ = true;
        };

        if (auto since = header(req, http::field::if_unmodified_since)) {
            if (auto when = parse_http_date(*since); when && modified > *when) {
                auto res = base(http::status::precondition_failed);
                res.content_length(0);
                return send_header(res);
            }
        }
        if (auto since = header(req, http::field::if_modified_since); since && !req.count(http::field::if_none_match)) {
            if (auto when = parse_http_date(*since); when && modified <= *when) {
                auto res = base(http::status::not_modified);
                return send_header(res);
            }
        }

        ByteRange range{0, size == 0 ? 0 : size - 1};
        RangeAnswer answer = RangeAnswer::whole;
        if (auto asked = header(req, http::field::range)) {
            bool range_applies = true;
            if (auto if_range = header(req, http::field::if_range)) {
                auto when = parse_http_date(*if_range);
                range_applies = when && *when == modified;
            }
            if (range_applies) answer = read_range(*asked, size, range);
        }
        if (answer == RangeAnswer::unsatisfiable) {
            auto res = base(http::status::range_not_satisfiable);
            res.set(http::field::content_range, fmt::format("bytes */{}", size));
            res.content_length(0);
            return send_header(res);
        }

        auto res = base(answer == RangeAnswer::partial ? http::status::partial_content : http::status::ok);
        res.set(http::field::content_type, content_type_for(path.filename().string()));
        std::uint64_t length = size;
        if (answer == RangeAnswer::partial) {
            length = range.length();
            res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range.first, range.last, size));
        }
        res.content_length(length);
        send_header(res);
        if (failed_ || head || length == 0) return;

        // Stream exactly the announced bytes; a file that shrank meanwhile ends the
        // connection rather than sending bytes past its end or a short body.
        const auto chunk = std::make_shared<std::vector<char>>(256 * 1024);
        std::uint64_t offset = range.first;
        std::uint64_t left = length;
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk->size()));
            auto read = drive::while_drive_answers<ssize_t>(path, [fd, chunk, want, offset] {
                ssize_t got;
                do got = ::pread(fd->get(), chunk->data(), want, static_cast<off_t>(offset));
                while (got < 0 && errno == EINTR);
                return got;
            });
            const ssize_t n = read ? *read : -1;
            if (n <= 0) {
                failed_ = true;
                break;
            }
            beast::error_code ec;
            asio::write(stream_, asio::buffer(chunk->data(), static_cast<std::size_t>(n)), ec);
            if (ec) {
                failed_ = true;
                break;
            }
            offset += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
        }
    }

    // Closing a socket with unread bytes makes the kernel reset the connection, which can
    // destroy the answer before the client reads it (a 413 to a large upload, say). So the
    // sending side is shut first and what the client still sends is drained for a while.
    void linger_close() {
        beast::error_code ignored;
        if (!linger_) {
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
            release_();
            socket_.close(ignored);
            return;
        }
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        int fd = socket_.native_handle();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::size_t drained = 0;
        char sink[16384];
        while (drained < (64u << 20)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
        release_();
        socket_.close(ignored);
    }

    // A body that was not read cannot be skipped reliably: close after answering.
    void settle() {
        if (!body_read_ && current_ && !current_->is_done()) close_after_ = linger_ = true;
    }

    void send(Response& res, bool head) {
        settle();
        res.keep_alive(!close_after_);
        beast::error_code ec;
        if (head) {
            auto length = res.body().size();
            http::response<http::empty_body> header_only{std::move(res.base())};
            header_only.content_length(length);
            http::response_serializer<http::empty_body> serializer{header_only};
            http::write_header(stream_, serializer, ec);
        } else if (res.result() == http::status::no_content) {
            // A 204 carries neither a body nor a Content-Length.
            res.body().clear();
            res.erase(http::field::content_length);
            http::write(stream_, res, ec);
        } else {
            res.prepare_payload();
            http::write(stream_, res, ec);
        }
        if (ec) failed_ = true;
    }

    tcp::socket socket_;
    TimedStream stream_;
    std::shared_ptr<const Services> services_;
    std::uint16_t port_;
    ConnectionLimits limits_;
    std::function<void(bool)> set_waiting_;
    std::function<void()> release_;  // leaves the accept loop's table; called before the close
    beast::flat_buffer buffer_;
    bool close_after_ = false;
    bool failed_ = false;
    bool body_read_ = false;
    bool linger_ = false;  // bytes of the client's may still be unread at the close
    HeaderParser* current_ = nullptr;
};

}  // namespace

Result<Listener> Listener::bind_loopback() {
    Listener listener;
    listener.impl_ = std::make_shared<Impl>();
    auto& acceptor = listener.impl_->acceptor;
    beast::error_code ec;
    tcp::endpoint endpoint{asio::ip::make_address_v4("127.0.0.1"), 0};
    acceptor.open(endpoint.protocol(), ec);
    // Children must never hold the port open after the core has gone.
    if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) ec.assign(errno, beast::system_category());
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(os_error(ec.value()));
    auto local = acceptor.local_endpoint(ec);
    if (ec) return fail(os_error(ec.value()));
    listener.impl_->port = local.port();
    return listener;
}

std::uint16_t Listener::port() const { return impl_ ? impl_->port : 0; }

UniqueFd open_served_file(const std::filesystem::path& path) {
    // Without waiting: a FIFO put in the file's place would block the open until a writer
    // came. Only a regular file, checked on the open descriptor, is served.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return {};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::function<bool()> Listener::idle_probe() const {
    return [impl = impl_] {
        if (!impl) return true;
        auto readable = [](int fd) {
            pollfd one{fd, POLLIN, 0};
            if (::poll(&one, 1, 0) <= 0 || !(one.revents & POLLIN)) return false;
            // A peer that closed its end is readable too, with nothing to read.
            char byte = 0;
            return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        };
        pollfd listening{impl->acceptor.native_handle(), POLLIN, 0};
        if (::poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN)) return false;
        const auto now = Clock::now();
        std::lock_guard lock(impl->mutex);
        for (const auto& slot : impl->slots) {
            if (slot.fd < 0) continue;
            if (!slot.waiting || readable(slot.fd)) return false;
            if (slot.fresh && now - slot.waiting_since < std::chrono::milliseconds(250)) return false;
        }
        return true;
    };
}

std::function<void(std::chrono::milliseconds)> Listener::door_closer() const {
    return [impl = impl_](std::chrono::milliseconds bound) {
        if (!impl || impl->closing.load()) return;
        // New handshakes are dropped from here on, so that none completes between the
        // loop's last look at the queue and the close, where the close would reset it. A
        // client whose handshake was dropped tries again and is refused.
        sock_filter drop_all[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
        sock_fprog program{1, drop_all};
        (void)::setsockopt(impl->acceptor.native_handle(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
        impl->closing = true;
        if (impl->wake) {
            std::uint64_t one = 1;
            (void)!::write(impl->wake.get(), &one, sizeof one);
        }
        std::unique_lock lock(impl->mutex);
        impl->door.wait_for(lock, bound, [&] { return impl->closed; });
    };
}

namespace {

std::size_t connection_cap(const ConnectionLimits& limits) {
    if (limits.max_connections > 0) return limits.max_connections;
    rlimit files{};
    std::size_t cap = 256;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        cap = std::min<std::size_t>(cap, static_cast<std::size_t>(files.rlim_cur / 4));
    }
    return std::max<std::size_t>(cap, 4);
}

// Closes the connection that has waited longest for a request, to make room. Its thread
// sees the end of the stream and leaves. False when every connection is busy.
bool make_room(Listener::Impl& impl) {
    Slot* oldest = nullptr;
    for (auto& slot : impl.slots) {
        if (slot.waiting && slot.fd >= 0 && (!oldest || slot.waiting_since < oldest->waiting_since)) oldest = &slot;
    }
    if (!oldest) return false;
    ::shutdown(oldest->fd, SHUT_RDWR);
    oldest->fd = -1;  // its thread still owns the descriptor and closes it
    return true;
}

// Answers a connection past the cap with one sentence and closes it, without waiting on
// the client.
void refuse(UniqueFd connection, const Services& services) {
    const int fd = connection.get();
    std::string body = services.write_json(nlohmann::json{{"error", too_many_connections}});
    std::string text = fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Retry-After: 1\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    (void)::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Unread request bytes would turn the close into a reset that can destroy the answer.
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

void Listener::serve(std::shared_ptr<const Services> services, ConnectionLimits limits) {
    auto impl = impl_;
    std::thread([impl, services, limits] {
        const std::size_t cap = connection_cap(limits);
        const int listen_fd = impl->acceptor.native_handle();
        // Waits in poll rather than in accept, so that the door can close.
        ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
        auto close_door = [&] {
            ::shutdown(listen_fd, SHUT_RDWR);
            std::lock_guard lock(impl->mutex);
            impl->closed = true;
            impl->door.notify_all();
        };
        for (;;) {
            // Read before the accept: once the door closes (new handshakes dropped first),
            // an empty queue stays empty.
            const bool closing = impl->closing.load();
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                int error = errno;
                if (error == EAGAIN || error == EWOULDBLOCK) {
                    if (closing) return close_door();
                    pollfd ready[2] = {{listen_fd, POLLIN, 0}, {impl->wake ? impl->wake.get() : -1, POLLIN, 0}};
                    (void)::poll(ready, 2, -1);
                    continue;
                }
                if (error == EMFILE || error == ENFILE) {
                    // Out of descriptors: close a waiting connection and take this one.
                    bool freed;
                    {
                        std::lock_guard lock(impl->mutex);
                        freed = make_room(*impl);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(freed ? 5 : 50));
                    continue;
                }
                if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENOBUFS ||
                    error == ENOMEM) {
                    continue;
                }
                if (closing) return close_door();
                log_line(fmt::format("Quorvelle local API stopped: {}", os_error(error)));
                return;
            }

            std::list<Slot>::iterator slot;
            {
                std::lock_guard lock(impl->mutex);
                std::size_t open = 0;
                for (const auto& s : impl->slots) open += s.fd >= 0 ? 1 : 0;
                if (open >= cap && !make_room(*impl)) {
                    refuse(UniqueFd(fd), *services);
                    continue;
                }
                slot = impl->slots.insert(impl->slots.end(), Slot{fd, true, Clock::now()});
            }
            auto set_waiting = [impl, slot](bool waiting) {
                std::lock_guard lock(impl->mutex);
                if (!waiting) slot->fresh = false;
                slot->waiting = waiting;
                if (waiting) slot->waiting_since = Clock::now();
            };
            auto release = [impl, slot, released = std::make_shared<bool>(false)] {
                std::lock_guard lock(impl->mutex);
                if (*released) return;
                *released = true;
                impl->slots.erase(slot);
            };
            try {
                std::thread([impl, fd, services, limits, set_waiting, release]() mutable {
                    UniqueFd connection(fd);
                    tcp::socket socket{impl->io};
                    beast::error_code ec;
                    socket.assign(tcp::v4(), connection.get(), ec);
                    if (ec) {
                        release();
                        return;
                    }
                    connection.release();  // the socket owns it now
                    // Nothing may escape a connection thread: it would end the process.
                    try {
                        Connection(std::move(socket), services, impl->port, limits, set_waiting, release).run();
                    } catch (...) {
                    }
                    release();
                }).detach();
            } catch (const std::system_error&) {
                // No thread could be made: the client hears why and may try again.
                release();
                refuse(UniqueFd(fd), *services);
            }
        }
    }).detach();
}

}  // namespace quorvelle::server
