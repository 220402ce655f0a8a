// A fake of the hosted services for tests: the account service's auth endpoints (refresh
// grant with rotation, logout), its inference function and the model catalog, over
// HTTPS on 127.0.0.1 only, with a throw-away CA made at start.
//
//   fake_account_service CA_FILE PUBLISHABLE_KEY
//
// It writes the CA certificate (PEM) to CA_FILE, listens on a free loopback port and
// prints {"port":N}. Then it reads one JSON command a line on standard input and
// answers each with one JSON line; the end of the input ends it.
//
//   {"op":"user","refresh_token":R,"user_id":U,"email":E}   a refresh token the grant accepts
//   {"op":"script","path":P,"reply":{...}}   the next request to path P (without query)
//                                            gets this reply instead of the default one
//   {"op":"log"}      -> {"requests":[{"method","target","headers":{lower-case name: value},"body"}]}
//   {"op":"state"}    -> {"refresh_tokens":[valid ones],"access_tokens":[valid ones]}
//
// The inference function refuses (400) a body whose tools are not all strict, with
// every property of every object schema listed in `required` and no other member
// allowed, even when a reply is scripted for it. The catalog's default listing holds a
// complete entry for "openai/gpt-6-luna".
//
// A scripted reply: "status" (default 200), "body" (text; "{{requestId}}" becomes the
// request envelope's requestId) or "size" (a JSON string of exactly that many bytes),
// "content_length" (the declared length, whatever is sent), "chunked" (send the body
// in chunks), "delay_ms" (wait before answering), "stall_ms" (wait after the header
// before the body), "drop": "no_reply" (close without answering) or "mid_body" (close
// half-way through the body).
//
// Every connection carries one request and is closed after the reply, and every
// request is logged once it has been read whole, before it is answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// ---- certificates ----

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    // The context names the issuer and the subject, which is what lets "hash" work on the
    // subject's key and "keyid:always" copy the identifier of the issuer. The issuer must
    // therefore already carry its own key identifier.
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) {
        std::fprintf(stderr, "fake service: bad extension %s\n", value);
        std::exit(2);
    }
    // The certificate takes its own copy, appended at the end because of -1, so the extension is
    // freed here.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// With a null issuer the certificate names itself as issuer, and issuer_key must then be its own
// key. The caller owns the result and frees it.
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial,
                       bool authority) {
    X509* cert = X509_new();
    // Version numbers count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Validity starts an hour in the past, so a slightly late clock does not find the certificate
    // not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    // The hash is computed from the public key, so this has to come after X509_set_pubkey.
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    if (authority) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
        // Clients that connect to an IP address check it against this entry; the common name alone
        // would not satisfy them.
        add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
        add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    // The signature covers all fields and extensions, so signing comes last. A later change to the
    // certificate would invalidate it.
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
}

// ---- HTTP on TLS ----

bool write_all(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        // The cap of 1 MiB keeps the length within an int. A body of 2.5 MiB goes out in pieces of
        // 1, 1 and 0.5 MiB, and an empty one makes no call at all.
        int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Header names are stored in lower case, so header() must be asked in lower case. It gives an
// empty string for a missing header as well as for an empty one.
struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;
    std::string body;

    std::string path() const { return target.substr(0, target.find('?')); }
    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// Reads up to the blank line, splits the head, then reads as many body bytes as content-length
// declares. It returns false when the connection ends early or the request line is malformed;
// without a content-length the body is empty.
bool read_request(SSL* ssl, Request& request) {
    std::string data;
    char buffer[16384];
    std::size_t end = std::string::npos;
    // The search runs over everything received so far, so a blank line split between two reads is
    // still found. The size check stops a head that never ends.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > 65536) return false;
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, end);
    // A read may go past the blank line, and those extra bytes are the start of the body.
    std::string rest = data.substr(end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and the last space. For "GET /x HTTP/1.1" these are at 3
    // and 6, which gives the two characters "/x"; a line with a single space is refused.
    auto space1 = first.find(' '), space2 = first.rfind(' ');
    if (space1 == std::string::npos || space2 == space1) return false;
    request.method = first.substr(0, space1);
    request.target = first.substr(space1 + 1, space2 - space1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // When a header is repeated, the last value replaces the earlier ones.
            request.headers[name] = value;
        }
        pos = next + 2;
    }
    std::size_t length = 0;
    if (auto found = request.headers.find("content-length"); found != request.headers.end())
        length = std::stoul(found->second);
    while (rest.size() < length) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return false;
        rest.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = rest.substr(0, length);
    return true;
}

const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// ---- the service ----

struct User {
    std::string user_id;
    json email;
};

// Strict function calling: every tool is marked strict, and every object schema in its
// parameters lists all of its properties in `required` and refuses any other member.
bool strict_schema(const json& schema) {
    // An array here is a list of schemas, as under "anyOf", and each element has to pass. Values
    // that are neither array nor object, such as true or null, hold nothing to check and pass.
    if (schema.is_array()) {
        for (const auto& element : schema)
            if (!strict_schema(element)) return false;
        return true;
    }
    if (!schema.is_object()) return true;
    if (schema.contains("properties") && schema["properties"].is_object()) {
        // A missing additionalProperties becomes null, which is not equal to false, so leaving it
        // out is refused just like true.
        if (schema.value("additionalProperties", json()) != false) return false;
        const json required = schema.value("required", json::array());
        for (const auto& [name, member] : schema["properties"].items()) {
            // With properties "a" and "b" and required ["a"], the check fails at "b". Optional
            // members must therefore still be listed.
            if (std::find(required.begin(), required.end(), json(name)) == required.end()) return false;
            if (!strict_schema(member)) return false;
        }
    }
    for (const char* key : {"items", "anyOf", "oneOf", "allOf"})
        if (schema.contains(key) && !strict_schema(schema[key])) return false;
    return true;
}

bool strict_tools(const json& body) {
    // A body without tools passes, since there is nothing to check.
    if (!body.is_object() || !body.contains("tools")) return true;
    if (!body["tools"].is_array()) return false;
    for (const auto& tool : body["tools"]) {
        // A tool without the strict flag is refused. One without parameters passes on its flag
        // alone, because a null schema is accepted.
        if (!tool.is_object() || tool.value("strict", false) != true || !strict_schema(tool.value("parameters", json())))
            return false;
    }
    return true;
}

// Connection threads and the command loop share this state, and the mutex guards all of it except
// the key, which is set before the threads start. The answer_ methods expect the caller to hold
// the mutex; answer() locks it itself, so it must be called without it.
struct Service {
    std::string publishable_key;
    std::mutex mutex;
    std::map<std::string, User> refresh_tokens;  // valid refresh tokens
    std::map<std::string, User> access_tokens;   // valid access tokens
    std::map<std::string, std::deque<json>> scripts;
    json log = json::array();
    // Numbers the token pairs: the first grant gives "access-1" and "refresh-1", so tokens are
    // predictable and do not repeat.
    int issued = 0;

    // Exchanges a refresh token for a new pair. The key is checked first, then the form of the
    // body, then the token, so a wrong key gives 401 even with a valid token.
    json answer_grant(const Request& request, int& status) {
        if (request.header("apikey") != publishable_key) {
            status = 401;
            return {{"error", "no api key"}};
        }
        json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("refresh_token") || !body["refresh_token"].is_string()) {
            status = 400;
            return {{"error", "invalid_request"}};
        }
        auto found = refresh_tokens.find(body["refresh_token"].get<std::string>());
        if (found == refresh_tokens.end()) {
            status = 400;
            return {{"error", "invalid_grant"}};
        }
        // The user is copied before the erase, which invalidates the iterator. Erasing is the
        // rotation: presenting the same token again gets invalid_grant.
        User user = found->second;
        refresh_tokens.erase(found);
        ++issued;
        std::string access = "access-" + std::to_string(issued);
        std::string refresh = "refresh-" + std::to_string(issued);
        refresh_tokens[refresh] = user;
        access_tokens[access] = user;
        status = 200;
        // The lifetime is only reported. No timer removes the access token; it stays valid until a
        // logout erases it.
        return {{"access_token", access},
                {"token_type", "bearer"},
                {"expires_in", 3600},
                {"refresh_token", refresh},
                {"user", {{"id", user.user_id}, {"email", user.email}}}};
    }

    // Unlike the grant, this endpoint wants a bearer token and refuses a request that also carries
    // an apikey header.
    json answer_inference(const Request& request, int& status) {
        std::string authorization = request.header("authorization");
        std::string token = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : std::string();
        if (!access_tokens.contains(token) || !request.header("apikey").empty()) {
            status = 401;
            return {{"error", "unauthorized"}};
        }
        json envelope = json::parse(request.body, nullptr, false);
        // Exactly four members are allowed, and each is tested by name, so an extra one fails the
        // size check. The requestId is checked only for being a string of 36 characters, not for
        // its form.
        bool good = envelope.is_object() && envelope.size() == 4 && envelope.contains("body") &&
                    envelope.value("schemaVersion", json()) == 1 && envelope.contains("requestId") &&
                    envelope["requestId"].is_string() && envelope["requestId"].get<std::string>().size() == 36 &&
                    envelope.contains("transport") && envelope["transport"].is_string();
        if (!good) {
            status = 400;
            return {{"error", "bad envelope"}};
        }
        if (!strict_tools(envelope["body"])) {
            status = 400;
            return {{"error", "tools must be strict"}};
        }
        status = 200;
        // The request body comes back as "echo", so a caller can compare what arrived with what it
        // sent.
        return {{"schemaVersion", 1},
                {"requestId", envelope["requestId"]},
                {"response", {{"transport", envelope["transport"]}, {"echo", envelope["body"]}}}};
    }

    // The default reply of the endpoint; status 0 for "no content".
    json answer(const Request& request, int& status) {
        // Held through the answer_ calls below, so checking a token and replacing it is one step
        // for concurrent requests.
        std::lock_guard lock(mutex);
        std::string path = request.path();
        if (request.method == "POST" && request.target == "/auth/v1/token?grant_type=refresh_token")
            return answer_grant(request, status);
        // The whole target is compared, so another scope or a missing query falls through to 404.
        if (request.method == "POST" && request.target == "/auth/v1/logout?scope=local") {
            std::string authorization = request.header("authorization");
            std::string token = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : std::string();
            // erase returns the number removed: 1 for a known token gives 204, 0 gives 401. Only
            // the access token goes; the user's refresh token stays valid.
            status = access_tokens.erase(token) ? 204 : 401;
            return nullptr;
        }
        if (request.method == "POST" && path == "/functions/v1/cloud/inference") return answer_inference(request, status);
        if (request.method == "GET" && path == "/api/v1/models") {
            status = 200;
            return {{"data", json::array({{{"id", "openai/gpt-6-luna"},
                                           {"context_length", 400000},
                                           {"architecture", {{"input_modalities", {"text", "image"}}}},
                                           {"pricing", {{"prompt", "0.00000125"}, {"completion", "0.00001"}}},
                                           {"reasoning", {{"supported_efforts", {"low", "medium", "high"}}}},
                                           {"supported_parameters", {"max_tokens", "temperature", "tools"}}},
                                          {{"id", "openai/gpt-4o-mini"}, {"context_length", 128000}}})}};
        }
        status = 404;
        return {{"error", "not found"}};
    }
};

Service service;

// Runs on a thread of its own for one connection. It logs the request, picks a scripted or default
// reply and sends it, and each way out goes through finish, which releases the connection.
void serve(SSL_CTX* context, int fd) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    // A graceful end sends the TLS close notice, which tells the client the reply was not cut
    // short. The failure paths leave it out. The socket is closed separately because SSL_free does
    // not close a descriptor given through SSL_set_fd.
    auto finish = [&](bool graceful) {
        if (graceful) SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    };
    Request request;
    if (SSL_accept(ssl) != 1 || !read_request(ssl, request)) return finish(false);

    json reply;
    {
        // Logging and taking a script happen under one lock, so two requests at once cannot take
        // the same reply, and the log order matches the order in which replies are handed out.
        std::lock_guard lock(service.mutex);
        service.log.push_back({{"method", request.method},
                               {"target", request.target},
                               {"headers", request.headers},
                               {"body", request.body}});
        // Looking up a path without scripts creates an empty queue, which counts as nothing
        // scripted. The reference is used only while the lock is held.
        auto& queue = service.scripts[request.path()];
        // A request whose tools are not strict gets the refusal, whatever is scripted.
        bool loose = false;
        if (request.path() == "/functions/v1/cloud/inference") {
            json envelope = json::parse(request.body, nullptr, false);
            // A request refused this way leaves its scripted reply in the queue for the next
            // request to the path.
            loose = envelope.is_object() && envelope.contains("body") && !strict_tools(envelope["body"]);
        }
        if (!loose && !queue.empty()) {
            reply = queue.front();
            queue.pop_front();
        }
    }
    int status = 200;
    std::string body;
    // Null means nothing was taken from the queue. The lock above has been released by now, which
    // matters because answer() takes the same mutex.
    if (reply.is_null()) {
        json value = service.answer(request, status);
        if (!value.is_null()) body = value.dump();
    } else {
        // A scripted reply bypasses answer() altogether: a scripted grant checks no key and
        // neither rotates nor issues tokens.
        status = reply.value("status", 200);
        if (reply.contains("size")) {
            std::size_t size = reply["size"].get<std::size_t>();
            // The size includes both quotes, which overwrite the first and last letter. A size of
            // 10 gives eight letters between quotes.
            body.assign(size, 'a');
            body.front() = '"';
            body.back() = '"';
        } else {
            body = reply.value("body", std::string());
            json envelope = json::parse(request.body, nullptr, false);
            if (envelope.is_object() && envelope.contains("requestId") && envelope["requestId"].is_string()) {
                std::string id = envelope["requestId"].get<std::string>();
                // Each pass replaces one placeholder, 13 characters long, until none is left. An
                // id containing the placeholder would keep the loop going.
                for (std::size_t at; (at = body.find("{{requestId}}")) != std::string::npos;)
                    body.replace(at, 13, id);
            }
        }
        // The wait happens outside the lock, so other connections and the commands carry on
        // meanwhile.
        if (int delay = reply.value("delay_ms", 0); delay > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    // A default reply leaves this variable null, and value() throws on anything but an object,
    // hence the test here and in the lines below.
    std::string drop = reply.is_object() ? reply.value("drop", std::string()) : std::string();
    if (drop == "no_reply") return finish(false);

    bool chunked = reply.is_object() && reply.value("chunked", false);
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nConnection: close\r\n";
    if (!body.empty()) head += "Content-Type: application/json\r\n";
    if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else {
        // The declared length may differ from what is sent. With a body of 10 bytes and a
        // content_length of 20, the client is left waiting for 10 bytes that never come.
        std::size_t declared = reply.is_object() && reply.contains("content_length")
                                   ? reply["content_length"].get<std::size_t>()
                                   : body.size();
        head += "Content-Length: " + std::to_string(declared) + "\r\n";
    }
    head += "\r\n";
    if (!write_all(ssl, head)) return finish(false);
    // The client already has the status and headers at this point, so this exercises its wait for
    // the body rather than for the reply.
    if (int stall = reply.is_object() ? reply.value("stall_ms", 0) : 0; stall > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(stall));
    if (drop == "mid_body") {
        // The head has already declared its length, so the client can tell that bytes are missing.
        // The half is rounded down: 11 bytes send 5.
        write_all(ssl, std::string_view(body).substr(0, body.size() / 2));
        return finish(false);
    }
    if (chunked) {
        std::string_view rest(body);
        while (!rest.empty()) {
            // A body of 150000 bytes goes out as chunks of 65536, 65536 and 18928. The size line
            // is hexadecimal, so the first reads "10000".
            std::size_t part_size = std::min<std::size_t>(rest.size(), 65536);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", part_size);
            if (!write_all(ssl, size) || !write_all(ssl, rest.substr(0, part_size)) || !write_all(ssl, "\r\n"))
                return finish(false);
            rest.remove_prefix(part_size);
        }
        // The empty chunk marks the end of the body; without it the client would take the reply as
        // cut off.
        if (!write_all(ssl, "0\r\n\r\n")) return finish(false);
    } else if (!write_all(ssl, body)) {
        return finish(false);
    }
    finish(true);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fake_account_service CA_FILE PUBLISHABLE_KEY\n");
        return 2;
    }
    // A client that hangs up early would otherwise end the whole process on the next write.
    // Ignored, the signal turns into a failed write that closes just that connection.
    std::signal(SIGPIPE, SIG_IGN);
    service.publishable_key = argv[2];

    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    // No issuer and its own key make this the self-signed root; the leaf below is signed with the
    // same key.
    X509* ca = make_certificate(ca_key, "Quorvelle test CA", nullptr, ca_key, 1, true);
    EVP_PKEY* leaf_key = EVP_EC_gen("P-256");
    X509* leaf = make_certificate(leaf_key, "127.0.0.1", ca, ca_key, 2, false);
    // The file is written and closed before the port is printed, so a reader that waits for the
    // port line finds a complete certificate.
    if (std::FILE* out = std::fopen(argv[1], "wb")) {
        PEM_write_X509(out, ca);
        std::fclose(out);
    } else {
        std::fprintf(stderr, "fake service: cannot write %s\n", argv[1]);
        return 2;
    }

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_use_certificate(context, leaf);
    SSL_CTX_use_PrivateKey(context, leaf_key);
    // The context holds its own references to the leaf; the authority was needed only to
    // sign it and to be written out.
    X509_free(leaf);
    EVP_PKEY_free(leaf_key);
    X509_free(ca);
    EVP_PKEY_free(ca_key);

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; getsockname below reads the choice back into
    // address.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("fake service: listen");
        return 2;
    }
    // Accepting runs on its own thread, which leaves the main thread free to read commands. A slow
    // reply holds up neither, since each connection gets another thread.
    std::thread([listener, context] {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::thread(serve, context, fd).detach();
        }
    }).detach();

    // The socket is already listening, so a client may connect as soon as it reads this line. endl
    // flushes it; in a pipe it could otherwise sit in the buffer.
    std::cout << json{{"port", ntohs(address.sin_port)}}.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        // A line that is not JSON does not throw here; it ends as an empty op and is answered with
        // "unknown op", which keeps one answer for each line.
        json command = json::parse(line, nullptr, false);
        json answer = {{"ok", true}};
        std::string op = command.is_object() ? command.value("op", std::string()) : std::string();
        // Held until the answer is written, so a user or script is in place before its sender
        // reads the confirmation.
        std::lock_guard lock(service.mutex);
        if (op == "user") {
            service.refresh_tokens[command["refresh_token"].get<std::string>()] =
                User{command["user_id"].get<std::string>(), command.value("email", json())};
        } else if (op == "script") {
            // Replies for one path queue up and are used in the order they were sent, one per
            // request.
            service.scripts[command["path"].get<std::string>()].push_back(command["reply"]);
        } else if (op == "log") {
            // The log is never cleared, so each answer lists all requests since the start.
            answer = {{"requests", service.log}};
        } else if (op == "state") {
            json refresh = json::array(), access = json::array();
            // Tokens come out in the map's text order, so "refresh-10" stands before "refresh-2".
            for (const auto& [token, user] : service.refresh_tokens) refresh.push_back(token);
            for (const auto& [token, user] : service.access_tokens) access.push_back(token);
            answer = {{"refresh_tokens", refresh}, {"access_tokens", access}};
        } else {
            answer = {{"error", "unknown op"}};
        }
        std::cout << answer.dump() << std::endl;
    }
    // Returning ends the process and with it the detached threads, even those still waiting or
    // sending.
    return 0;
}
