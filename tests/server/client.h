/*
 * Turns a Request into text, writes it over a new loopback socket and parses the answer into a
 * Reply. send() chains request_text() and exchange(), while a test needing unusual bytes can call
 * exchange() directly. Calls block and share no state. A status of 0 means no complete response
 * header was read.
 */
#pragma once
// A small HTTP/1.1 client for the server tests: sends raw request text on a fresh
// connection and reads one response.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace quorvelle::test {

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lowercase names
    std::string body{};
    bool has(const std::string& name) const { return headers.count(name) != 0; }
    // An absent header and an empty one both give ""; has() tells them apart.
    std::string get(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

struct Request {
    std::string method = "GET";
    std::string target = "/health";
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    bool chunked = false;
};

inline std::string request_text(const Request& request) {
    std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
    // Chunked framing wins over a length, and a POST with an empty body still states
    // Content-Length: 0.
    if (request.chunked) {
        text += "Transfer-Encoding: chunked\r\n";
    } else if (!request.body.empty() || request.method == "POST") {
        text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    text += "Connection: close\r\n\r\n";
    if (request.chunked) {
        // A 70000-byte body becomes chunks of 65536 and 4464 bytes, with sizes written in hex as
        // 10000 and 1170. An empty body skips the loop and sends only the final zero chunk.
        for (std::size_t at = 0; at < request.body.size(); at += 65536) {
            auto piece = request.body.substr(at, 65536);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            text += size + piece + "\r\n";
        }
        text += "0\r\n\r\n";
    } else {
        text += request.body;
    }
    return text;
}

// Sends `raw` to 127.0.0.1:port and reads one response (HEAD: without a body).
inline Reply exchange(std::uint16_t port, const std::string& raw, bool head = false) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return {};
    // The server may answer and close before reading a large body; a failed send is fine.
    asio::write(socket, asio::buffer(raw), ec);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    // A HEAD response may announce a length yet carry no body, so without this the parser would
    // wait for bytes that never come.
    parser.skip(head);
    http::read(socket, buffer, parser, ec);
    Reply reply;
    // An error after the header still yields the status, the headers and whatever body arrived.
    if (ec && !parser.is_header_done()) return reply;
    const auto& res = parser.get();
    reply.status = res.result_int();
    for (const auto& field : res) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // When a field repeats, the last value replaces the earlier ones.
        reply.headers[name] = std::string(field.value());
    }
    reply.body = res.body();
    return reply;
}

inline Reply send(std::uint16_t port, const Request& request) {
    return exchange(port, request_text(request), request.method == "HEAD");
}

}  // namespace quorvelle::test
