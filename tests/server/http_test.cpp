// The HTTP layer on a real loopback listener with stand-in services: access rules, the
// "/api" envelope and its rejections, and the file responder.
#include "server/http.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <poll.h>
#include <stdexcept>

#include "server/access.h"
#include "server/client.h"
#include "server/envelope.h"
#include "server/file_responder.h"
#include "support/loopback.h"
#include "support/test_folder.h"

namespace quorvelle::server {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::Request;
using test_support::connect_to;

// The one secret both servers in these tests are given. The access table derives its near misses
// from it, such as `token.substr(1)`, which is 63 characters against 64.
const std::string token(64, 'a');

// MSG_NOSIGNAL turns a write to a connection the server has already closed into a failed assertion
// instead of a SIGPIPE that would end the test process. The assertion returns from this helper
// only, so the calling test carries on after a failure.
void send_text(int fd, const std::string& text) { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }

// One listener serves all the tests of this suite, so its state is static. The handlers run while
// the test threads look on, so what they share, `last_`, is touched only under `mutex_`. The other
// members are set before serving starts.
class HttpServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new test_support::TestFolder("qv-http");
        dir_ = new fs::path(folder_->path());
        std::string bytes;
        // The byte at offset n is n modulo 251, so a body shows where it was cut from: offsets 10
        // to 12 hold 10, 11 and 12, while offset 256 holds 5 and so differs from offset 0.
        for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i % 251);
        std::ofstream(*dir_ / "movie.mp4", std::ios::binary) << bytes;
        std::ofstream(*dir_ / "thumb.jpg", std::ios::binary) << "jpeg";
        // A fixed modification time, for the conditional requests.
        utimbuf times{784111777, 784111777};  // Sun, 06 Nov 1994 08:49:37 GMT
        // This has to follow the write, which would set the time anew. The stream above is a
        // temporary and is closed by the end of its own statement.
        utime((*dir_ / "movie.mp4").c_str(), &times);

        auto services = std::make_shared<Services>();
        services->token = token;
        // The method name picks the outcome: a few names fail in a chosen way, and any other name
        // succeeds and echoes the method and params it was given, which lets a test see how the
        // envelope was read.
        services->dispatch = [](const std::string& method, nlohmann::json params) -> Fallible<std::string> {
            {
                std::lock_guard lock(mutex_);
                // Recorded before the names are looked at, so a request that goes on to fail or
                // throw still counts as dispatched. The inner block lets go of the lock before the
                // answer is made.
                last_ = {method, params};
            }
            if (method == "fail") return fail("That did not work");
            if (method == "busy") return fail(FailureKind::busy, "That ran out of time; try again shortly.");
            // The busy sentence's words without its kind, and another kind than busy.
            if (method == "same words, plain") return fail("That ran out of time; try again shortly.");
            if (method == "stalled") return fail(FailureKind::stalled, "That went quiet.");
            // The exception must not escape the server: the failures table expects a 400 whose
            // sentence ends with this text.
            if (method == "throws") throw std::runtime_error("out of order");
            return nlohmann::json{{"method", method}, {"params", params}}.dump();
        };
        // Three kinds of answer come from here: a file opened by `open_served_file`, an empty
        // result for an id that is not known, and a result with only a sentence, for a drive that
        // is silent. The media test tells them apart by status and headers.
        services->media_file = [](const std::string& id, bool thumbnail) -> MediaFile {
            auto served = [](const fs::path& path) { return MediaFile{open_served_file(path), path, {}}; };
            if (id == "movie") return served(thumbnail ? *dir_ / "thumb.jpg" : *dir_ / "movie.mp4");
            // This id has a movie but no thumbnail, so asking for the thumbnail falls through to
            // the empty result at the end.
            if (id == "no thumb" && !thumbnail) return served(*dir_ / "movie.mp4");
            // No such file is ever written to the folder, so the id is known but there is nothing
            // on disk to open.
            if (id == "gone") return served(*dir_ / "gone.mp4");
            if (id == "silent") return {{}, {}, "\"/m/movie.mp4\" is on the drive at \"/m\", which is not answering"};
            return {};
        };
        services->write_json = [](const nlohmann::json& v) { return v.dump(); };
        // The port is known only once the listener is bound, so it is read back and kept for the
        // requests. `serve` has to return with the server running, because the tests connect after
        // this function has ended.
        auto listener = Listener::bind_loopback();
        ASSERT_TRUE(listener) << listener.error();
        port_ = listener->port();
        listener->serve(services);
    }
    static void TearDownTestSuite() { delete folder_; }

    static std::string host() { return "127.0.0.1:" + std::to_string(port_); }
    // Puts the right Host in front of the request's own headers. With `with_host` false the
    // request goes out as written, which is how the cases send no Host, a wrong one or two of
    // them.
    static Reply send(Request request, bool with_host = true) {
        if (with_host) request.headers.insert(request.headers.begin(), {"Host", host()});
        return test::send(port_, request);
    }
    static std::pair<std::string, std::string> bearer() { return {"Authorization", "Bearer " + token}; }
    // An authorised POST to the API. An empty `content_type` leaves the header out altogether,
    // which is a different case from sending an unsupported type.
    static Request api(std::string body, std::string content_type = "application/json") {
        Request request{"POST", "/api", {bearer()}, std::move(body)};
        if (!content_type.empty()) request.headers.push_back({"Content-Type", content_type});
        return request;
    }

    static inline test_support::TestFolder* folder_ = nullptr;
    static inline fs::path* dir_ = nullptr;
    static inline std::uint16_t port_ = 0;
    static inline std::mutex mutex_;
    // The method and params of the latest dispatched request. An empty method, after a reset,
    // means that the dispatcher was not reached.
    static inline std::pair<std::string, nlohmann::json> last_;
};

// Where a request breaks several rules, the status shows which one is applied first: a repeated
// Host or Origin gives 400 before a foreign Origin gives 403, and the Origin is judged before a
// missing Host. A 401 comes after the Origin was accepted, so it can still carry the CORS headers.
TEST_F(HttpServer, AppliesTheAccessRulesInOrder) {
    const std::string own_origin = "http://localhost:" + std::to_string(port_);
    struct Case {
        const char* name;
        Request request;
        bool with_host;
        int status;
        const char* error;  // the error member of the JSON body, "" for none
        bool cors;
    };
    // The token rows fix where a query token counts: on media and thumbnail paths but not on
    // health, spelled exactly `token`, and only the first one. A header in the `Bearer` scheme
    // decides alone, so a wrong one gives 401 even beside a good query token, while a `bearer`
    // header is passed over and the query is used.
    const Case cases[] = {
        {"health without token", {"GET", "/health", {}}, true, 401, "Local API authentication required", false},
        {"health with token", {"GET", "/health", {bearer()}}, true, 200, "", false},
        {"allowed origin", {"GET", "/health", {bearer(), {"Origin", own_origin}}}, true, 200, "", true},
        {"shell origin", {"GET", "/health", {bearer(), {"Origin", "quorvelle://localhost"}}}, true, 200, "", true},
        {"null origin", {"GET", "/health", {bearer(), {"Origin", "null"}}}, true, 403, "Origin is not allowed", false},
        {"other port", {"GET", "/health", {bearer(), {"Origin", "http://localhost:1421"}}}, true, 403,
         "Origin is not allowed", false},
        {"origin checked before host", {"GET", "/health", {{"Origin", "https://example.com"}}}, false, 403,
         "Origin is not allowed", false},
        {"no host", {"GET", "/health", {bearer()}}, false, 403, "Localhost requests only", false},
        {"host without port", {"GET", "/health", {{"Host", "127.0.0.1"}, bearer()}}, false, 403,
         "Localhost requests only", false},
        {"host in capitals",
         {"GET", "/health", {{"Host", "LOCALHOST:" + std::to_string(port_)}, bearer()}}, false, 403,
         "Localhost requests only", false},
        {"localhost host", {"GET", "/health", {{"Host", "localhost:" + std::to_string(port_)}, bearer()}}, false, 200,
         "", false},
        {"own host, then another", {"GET", "/health", {{"Host", host()}, {"Host", "evil.com"}, bearer()}}, false, 400,
         "Send exactly one Host header", false},
        {"own host twice", {"GET", "/health", {{"Host", host()}, {"Host", host()}, bearer()}}, false, 400,
         "Send exactly one Host header", false},
        {"two hosts before the origin",
         {"GET", "/health", {{"Host", host()}, {"Host", host()}, {"Origin", "https://example.com"}}}, false, 400,
         "Send exactly one Host header", false},
        {"allowed origin, then a foreign one",
         {"GET", "/health", {bearer(), {"Origin", own_origin}, {"Origin", "https://evil.test"}}}, true, 400,
         "Send at most one Origin header", false},
        {"own origin twice", {"POST", "/api", {bearer(), {"Origin", own_origin}, {"Origin", own_origin}}}, true, 400,
         "Send at most one Origin header", false},
        {"preflight with two origins", {"OPTIONS", "/api", {{"Origin", own_origin}, {"Origin", own_origin}}}, true,
         400, "Send at most one Origin header", false},
        {"preflight needs no token", {"OPTIONS", "/nowhere", {{"Origin", own_origin}}}, true, 204, "", true},
        {"preflight from a foreign origin", {"OPTIONS", "/api", {{"Origin", "http://evil.test"}}}, true, 403,
         "Origin is not allowed", false},
        {"401 carries CORS", {"GET", "/health", {{"Origin", own_origin}}}, true, 401,
         "Local API authentication required", true},
        {"lower-case scheme", {"POST", "/api", {{"Authorization", "bearer " + token}}}, true, 401,
         "Local API authentication required", false},
        {"short token", {"GET", "/health", {{"Authorization", "Bearer " + token.substr(1)}}}, true, 401,
         "Local API authentication required", false},
        {"query token ignored on health", {"GET", "/health?token=" + token, {}}, true, 401,
         "Local API authentication required", false},
        {"query token on media", {"GET", "/media/movie?x=1&token=" + token, {}}, true, 200, "", false},
        {"first query token counts", {"GET", "/media/movie?token=bad&token=" + token, {}}, true, 401,
         "Local API authentication required", false},
        {"capital T", {"GET", "/media/movie?Token=" + token, {}}, true, 401, "Local API authentication required",
         false},
        {"lower-case scheme falls back to the query",
         {"GET", "/thumbnail/movie?token=" + token, {{"Authorization", "bearer " + token}}}, true, 200, "", false},
        {"wrong header is not rescued by the query",
         {"GET", "/media/movie?token=" + token, {{"Authorization", "Bearer wrong"}}}, true, 401,
         "Local API authentication required", false},
    };
    for (const auto& c : cases) {
        auto reply = send(c.request, c.with_host);
        EXPECT_EQ(reply.status, c.status) << c.name;
        if (*c.error) {
            // Parsing with exceptions off gives a discarded value for a body that is not JSON,
            // which equals nothing, so the row fails by name instead of throwing. The whole object
            // is compared, so an extra member fails too.
            EXPECT_EQ(nlohmann::json::parse(reply.body, nullptr, false), (nlohmann::json{{"error", c.error}}))
                << c.name;
        }
        EXPECT_EQ(reply.has("access-control-allow-origin"), c.cors) << c.name;
        if (c.cors) {
            EXPECT_EQ(reply.get("access-control-expose-headers"), "Content-Length, Content-Range, Accept-Ranges");
            EXPECT_EQ(reply.get("vary"), "Origin");
        }
        // Only answers that passed the middleware carry nosniff.
        EXPECT_EQ(reply.has("x-content-type-options"),
                  c.status != 403 && c.status != 401 && c.status != 204 && c.status != 400)
            << c.name;
        // A challenge header on a 401 can make a browser put up its own login prompt.
        EXPECT_FALSE(reply.has("www-authenticate")) << c.name;
        // HTTP allows no Content-Length on a 204, not even a zero.
        if (c.status == 204) { EXPECT_FALSE(reply.has("content-length")) << c.name; }
    }
}

TEST_F(HttpServer, HealthAnswersItsVersion) {
    auto reply = send({"GET", "/health", {bearer()}});
    // Compared as text, so the order of members and the spacing count as well, and a change of
    // version has to be made here too.
    EXPECT_EQ(reply.body, R"({"ok":true,"version":"0.1.3"})");
    EXPECT_EQ(reply.get("x-content-type-options"), "nosniff");
}

TEST_F(HttpServer, RoutesUnknownPathsAndMethods) {
    // Each request here carries the token, so the status comes from the routing and not from a
    // 401. A path that matches no route gives 404, including a trailing slash, an empty id and an
    // id of two segments; a known path with the wrong method gives 405.
    EXPECT_EQ(send({"GET", "/nowhere", {bearer()}}).status, 404);
    EXPECT_EQ(send({"GET", "/api/", {bearer()}}).status, 404);
    EXPECT_EQ(send({"GET", "/media/", {bearer()}}).status, 404);
    EXPECT_EQ(send({"GET", "/media/a/b", {bearer()}}).status, 404);
    EXPECT_EQ(send({"GET", "/api", {bearer()}}).status, 405);
    EXPECT_EQ(send({"POST", "/health", {bearer()}}).status, 405);
    EXPECT_EQ(send({"DELETE", "/media/movie", {bearer()}}).status, 405);
}

TEST_F(HttpServer, ReadsBothEnvelopeForms) {
    struct Case {
        std::string body;
        std::string method;
        nlohmann::json params;
    };
    // Missing params become an empty object, while an explicit null stays null. In the expected
    // values, nlohmann reads a braced list as an object when each element is a pair starting with
    // a string, and otherwise as an array: `{{"at", 1.5}}` is an object, `{1, 2}` is an array.
    const Case cases[] = {
        {R"({"method":"project.get"})", "project.get", nlohmann::json::object()},
        {R"(["project.get"])", "project.get", nlohmann::json::object()},
        {R"(["timeline.split",{"at":1.5}])", "timeline.split", {{"at", 1.5}}},
        {R"({"params":[1,2],"method":"x","extra":true})", "x", {1, 2}},
        {R"({"method":"x","params":null})", "x", nullptr},
        // A key repeated inside the params keeps its last value, at any depth and in
        // either form, even one named like an envelope member; so does an ignored member.
        {R"({"method":"x","params":{"a":1,"b":0,"a":2}})", "x", {{"a", 2}, {"b", 0}}},
        {R"({"method":"x","params":{"a":{"b":1},"a":{"c":[1,{"d":1,"d":2}]}}})", "x",
         {{"a", {{"c", {1, {{"d", 2}}}}}}}},
        {R"({"method":"x","params":{"method":"a","params":1,"method":"b"}})", "x", {{"method", "b"}, {"params", 1}}},
        {R"(["x",{"k":1,"k":"last"}])", "x", {{"k", "last"}}},
        {R"({"method":"x","extra":1,"extra":2})", "x", nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        auto reply = send(api(c.body));
        // Stops at a refusal, whose body may be plain text: the parse on the next line would throw
        // on it.
        ASSERT_EQ(reply.status, 200) << c.body << reply.body;
        auto answer = nlohmann::json::parse(reply.body);
        EXPECT_EQ(answer["method"], c.method) << c.body;
        EXPECT_EQ(answer["params"], c.params) << c.body;
        EXPECT_EQ(reply.get("content-type"), "application/json");
    }
    // A failure is the request's own (400) unless it is of the busy kind (503): decided
    // by its kind, never by its words, and only the busy kind counts.
    struct Failure {
        const char* method;
        int status;
        const char* body;
    };
    // "busy" and "same words, plain" give the same sentence and so the same body, but 503 against
    // 400; only the kind passed to `fail` differs between them.
    const Failure failures[] = {
        {"fail", 400, R"({"error":"That did not work"})"},
        {"busy", 503, R"({"error":"That ran out of time; try again shortly."})"},
        {"same words, plain", 400, R"({"error":"That ran out of time; try again shortly."})"},
        {"stalled", 400, R"({"error":"That went quiet."})"},
        {"throws", 400, R"({"error":"The command failed unexpectedly: out of order"})"},
    };
    for (const auto& f : failures) {
        auto failed = send(api(nlohmann::json{{"method", f.method}}.dump()));
        EXPECT_EQ(failed.status, f.status) << f.method;
        EXPECT_EQ(failed.body, f.body) << f.method;
        EXPECT_EQ(failed.get("content-type"), "application/json") << f.method;
    }
}

// The next reply on a kept-alive connection: its status line, with the body read through
// (Content-Length); "" when the connection closes or stays silent first.
std::string next_status(int fd, std::string& pending) {
    using namespace std::chrono_literals;
    // One deadline covers the whole reply, so a server that sends a byte now and then cannot
    // stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    char buffer[4096];
    for (;;) {
        // `pending` is looked at before the socket is read, because an earlier read may already
        // have brought in bytes of this reply.
        const auto head_end = pending.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::string lowered = pending.substr(0, head_end);
            // Header names may come in any case, so the search runs on a lowered copy; the status
            // line is taken from the untouched text.
            std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
            const auto length_at = lowered.find("content-length: ");
            // The 16 skips "content-length: " itself. A head without the header counts as having
            // no body.
            const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(lowered.substr(length_at + 16));
            // The 4 is the blank line that ends the head. With the head ending at 120 and a length
            // of 17, the reply is complete at 141 bytes; with fewer the loop reads on.
            if (pending.size() >= head_end + 4 + length) {
                std::string status = pending.substr(0, pending.find("\r\n"));
                // Removes just this reply, so whatever follows it stays for the next call.
                pending.erase(0, head_end + 4 + length);
                return status;
            }
        }
        // Rounded up so that the last fraction of a millisecond still polls for 1 ms; rounded
        // down, it would be taken for an expired deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative value an error. Either way a half-received reply
        // is given up as "".
        if (n <= 0) return "";
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// One connection is served by one thread, request after request: a busy failure's kind
// goes with its own answer and is never kept for the next request on the connection,
// nor a plain kind for the next busy one.
TEST_F(HttpServer, AnswersEachFailureByItsOwnKindOnAKeptConnection) {
    // Busy and plain failures alternate, so a kind kept from the request before would show as a
    // wrong status in the next row. "echo" has no branch of its own in the dispatcher and puts a
    // success between two failures.
    const char* sequence[][2] = {
        {"busy", "HTTP/1.1 503 Service Unavailable"},
        {"same words, plain", "HTTP/1.1 400 Bad Request"},
        {"busy", "HTTP/1.1 503 Service Unavailable"},
        {"fail", "HTTP/1.1 400 Bad Request"},
        {"busy", "HTTP/1.1 503 Service Unavailable"},
        {"echo", "HTTP/1.1 200 OK"},
        {"same words, plain", "HTTP/1.1 400 Bad Request"},
    };
    // The connection is opened once, outside the loop; a new one for each row would not show
    // anything carried from one request to the next.
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    std::string pending;
    for (const auto& [method, status] : sequence) {
        const std::string body = nlohmann::json{{"method", method}}.dump();
        // The connection stays open after the body, so Content-Length is what tells the server
        // where this request ends.
        send_text(fd, "POST /api HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: keep-alive\r\n\r\n" + body);
        // Reads the whole reply before the next request is sent, so each status belongs to the row
        // it is compared with.
        EXPECT_EQ(next_status(fd, pending), status) << method;
    }
    ::close(fd);
}

TEST_F(HttpServer, RejectsUnreadableBodiesWithoutDispatching) {
    // The JSON around the text adds 26 bytes, so this body is 1048603 bytes long. The next one has
    // 29 bytes around 1048546 and comes to 1048575, which is still read.
    std::string big = R"({"method":"x","params":")" + std::string(1048577, 'x') + R"("})";
    std::string fits = R"({"method":"fits","params":")" + std::string(1048576 - 30, 'x') + R"("})";
    // The 200 brackets are closed again, so the body is well-formed JSON and its depth is the one
    // thing to refuse.
    std::string deep = R"({"method":"x","params":)" + std::string(200, '[') + std::string(200, ']') + "}";
    struct Case {
        const char* name;
        Request request;
        int status;
        const char* fragment;
    };
    // A chunked body does not announce its total size, so the limit has to be noticed while the
    // body arrives and not from a header.
    auto chunked = [](Request request) {
        request.chunked = true;
        return request;
    };
    // The status tells how far reading got: 415 for the content type, 413 for the size, 400 for
    // text that cannot be parsed, and 422 for JSON that is not an envelope. 1e400 is well-formed
    // but beyond the largest double, about 1.8e308, so it counts as a parse failure. A repeated
    // `method` or `params` is refused at the top level only.
    const Case cases[] = {
        {"text/plain", api(R"({"method":"x"})", "text/plain"), 415, "Content-Type: application/json"},
        {"no content type", api(R"({"method":"x"})", ""), 415, "Content-Type"},
        {"too large", api(big), 413, "length limit"},
        {"too large chunked", chunked(api(big)), 413, "length limit"},
        {"not JSON", api("{method:"), 400, "Failed to parse the request body as JSON"},
        {"trailing garbage", api(R"({"method":"x"} x)"), 400, "Failed to parse"},
        {"number past a double", api(R"({"method":"x","params":{"in":1e400}})"), 400, "params.in: number out of range"},
        {"too deep", api(deep), 400, "recursion limit"},
        {"no method", api(R"({"params":{}})"), 422, "method"},
        {"method not text", api(R"({"method":5})"), 422, "method: expected a string"},
        {"method twice", api(R"({"method":"a","method":"b"})"), 422, "duplicate member `method`"},
        {"params twice", api(R"({"method":"a","params":{},"params":{"a":1}})"), 422, "duplicate member `params`"},
        {"empty array", api("[]"), 422, "empty array"},
        {"three elements", api(R"(["a",{},1])"), 422, "at most 2"},
        {"a number", api("7"), 422, "expected an API request"},
    };
    for (const auto& c : cases) {
        {
            // Clears what the previous request left. The block must end before the request is
            // sent: the dispatcher takes the same mutex, and a request that did reach it would
            // wait for this thread while this thread waited for the reply.
            std::lock_guard lock(mutex_);
            last_ = {};
        }
        auto reply = send(c.request);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_NE(reply.body.find(c.fragment), std::string::npos) << c.name << ": " << reply.body;
        // nlohmann puts this marker in its own messages; the answer is to carry plain wording
        // without it.
        EXPECT_EQ(reply.body.find("json.exception"), std::string::npos) << c.name << ": " << reply.body;
        EXPECT_EQ(reply.get("content-type"), "text/plain; charset=utf-8") << c.name;
        EXPECT_EQ(reply.get("x-content-type-options"), "nosniff") << c.name;
        std::lock_guard lock(mutex_);
        // The reply has arrived by now, so a dispatch for this request would already have left its
        // method here.
        EXPECT_EQ(last_.first, "") << c.name << " reached the dispatcher";
    }
    // Exactly the limit is read, chunked or not.
    EXPECT_EQ(send(api(fits)).status, 200);
    EXPECT_EQ(send(chunked(api(fits))).status, 200);
}

TEST_F(HttpServer, ServesMediaWithRangesAndConditions) {
    struct Case {
        const char* name;
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::size_t body_size;
        const char* content_range;  // "" when absent
    };
    // The file has offsets 0 to 999. An end beyond that is clamped, so 900-5000 gives 100 bytes; a
    // suffix of 5 starts at 995; a start at 1000 has nothing to give and is a 416. A request for
    // several ranges gets the whole file with a 200, not a multipart answer.
    const Case cases[] = {
        {"whole file", "GET", "/media/movie", {}, 200, 1000, ""},
        {"first hundred", "GET", "/media/movie", {{"Range", "bytes=0-99"}}, 206, 100, "bytes 0-99/1000"},
        {"open end", "GET", "/media/movie", {{"Range", "bytes=990-"}}, 206, 10, "bytes 990-999/1000"},
        {"end clamped", "GET", "/media/movie", {{"Range", "bytes=900-5000"}}, 206, 100, "bytes 900-999/1000"},
        {"suffix", "GET", "/media/movie", {{"Range", "bytes=-5"}}, 206, 5, "bytes 995-999/1000"},
        {"past the end", "GET", "/media/movie", {{"Range", "bytes=1000-1001"}}, 416, 0, "bytes */1000"},
        {"several ranges", "GET", "/media/movie", {{"Range", "bytes=0-1,5-6"}}, 200, 1000, ""},
        {"head", "HEAD", "/media/movie", {}, 200, 0, ""},
        {"not modified", "GET", "/media/movie", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}, 304, 0, ""},
        {"modified since", "GET", "/media/movie", {{"If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 200,
         1000, ""},
        {"thumbnail", "GET", "/thumbnail/movie", {}, 200, 4, ""},
    };
    for (const auto& c : cases) {
        Request request{c.method, c.target, c.headers};
        request.headers.push_back(bearer());
        auto reply = send(request);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body.size(), c.body_size) << c.name;
        EXPECT_EQ(reply.get("content-range"), c.content_range) << c.name;
        // Holds for the 304 and 416 rows too, so the responder has to set it before it settles on
        // a status.
        EXPECT_EQ(reply.get("cache-control"), "private, max-age=3600") << c.name;
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(reply.get("accept-ranges"), "bytes") << c.name;
            // Only movie.mp4 was given a fixed time; the thumbnail keeps the time it was written.
            if (c.target == "/media/movie") {
                EXPECT_EQ(reply.get("last-modified"), "Sun, 06 Nov 1994 08:49:37 GMT") << c.name;
            }
        }
    }
    auto ranged = send({"GET", "/media/movie", {bearer(), {"Range", "bytes=10-12"}}});
    // Both ends of a range are included, so 10-12 is three bytes, and their values equal their
    // offsets.
    EXPECT_EQ(ranged.body, std::string({char(10), char(11), char(12)}));
    EXPECT_EQ(send({"GET", "/media/movie", {bearer()}}).get("content-type"), "video/mp4");
    // The length a GET would have, though the HEAD reply itself has no body.
    EXPECT_EQ(send({"HEAD", "/media/movie", {bearer()}}).get("content-length"), "1000");

    // Unknown sources and missing thumbnails are refused before the responder; a file
    // missing on disk is the responder's 404.
    auto unknown = send({"GET", "/media/nobody", {bearer()}});
    EXPECT_EQ(unknown.status, 404);
    // The missing header sets this 404 apart from the one for "gone" below, which went through the
    // responder.
    EXPECT_FALSE(unknown.has("cache-control"));
    // The id is "no thumb" once the escaped space is decoded, the spelling that `media_file`
    // compares with.
    EXPECT_EQ(send({"GET", "/thumbnail/no%20thumb", {bearer()}}).status, 404);
    EXPECT_EQ(send({"GET", "/media/no%20thumb", {bearer()}}).status, 200);
    auto gone = send({"GET", "/media/gone", {bearer()}});
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.get("cache-control"), "private, max-age=3600");
    // A file whose drive does not answer is passing trouble, said in a sentence.
    auto silent = send({"GET", "/media/silent", {bearer()}});
    EXPECT_EQ(silent.status, 503);
    // The sentence has quotation marks of its own, which have to be escaped in the JSON.
    EXPECT_EQ(silent.body, R"({"error":"\"/m/movie.mp4\" is on the drive at \"/m\", which is not answering"})");
}

// Works on `read_range` alone, for sizes and numbers that the served file of 1000 bytes cannot
// show.
TEST(ReadRange, NeverReachesPastTheEnd) {
    struct Case {
        const char* header;
        std::uint64_t size;
        RangeAnswer answer;
        std::uint64_t first, last;
    };
    // An empty file has no byte to give, so even `0-` is unsatisfiable. A suffix longer than the
    // file gives all of it: -20 of 10 is 0 to 9. 18446744073709551615 is the largest 64-bit value,
    // and adding one to it would wrap to 0. A reversed range, another unit or text that is not a
    // number is ignored, and the whole file is served.
    const Case cases[] = {
        {"bytes=0-0", 1, RangeAnswer::partial, 0, 0},
        {"bytes=0-", 0, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=-1", 0, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=-0", 10, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=-20", 10, RangeAnswer::partial, 0, 9},
        {"bytes=9-9", 10, RangeAnswer::partial, 9, 9},
        {"bytes=10-", 10, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=18446744073709551615-", 10, RangeAnswer::unsatisfiable, 0, 0},
        {"bytes=5-2", 10, RangeAnswer::whole, 0, 0},
        {"items=0-1", 10, RangeAnswer::whole, 0, 0},
        {"bytes=a-b", 10, RangeAnswer::whole, 0, 0},
    };
    for (const auto& c : cases) {
        ByteRange range;
        EXPECT_EQ(read_range(c.header, c.size, range), c.answer) << c.header;
        // The bounds mean something only for a partial answer; the zeros in the other rows are
        // fillers.
        if (c.answer == RangeAnswer::partial) {
            EXPECT_EQ(range.first, c.first) << c.header;
            EXPECT_EQ(range.last, c.last) << c.header;
            EXPECT_LT(range.last, c.size) << c.header;
        }
    }
}

TEST(SameSecret, ComparesWholeStrings) {
    EXPECT_TRUE(same_secret("", ""));
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abc", "abd"));
    EXPECT_FALSE(same_secret("abc", "abcd"));
    // The explicit length keeps the zero byte in the strings. A comparison that stopped at it
    // would see "a" twice and call them equal.
    EXPECT_FALSE(same_secret(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(HttpDate, RoundTrips) {
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    // The older form with a full weekday and a two-digit year is not accepted.
    EXPECT_FALSE(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"));
}

// ---- what a peer can hold ----

struct Ending {
    std::string bytes;   // everything the server sent
    bool closed = false; // the server ended the connection within the limit
    // Time from the start of reading until the close, or until reading was given up.
    std::chrono::milliseconds after{0};
};

// Reads what the server sends until it closes the connection, `limit` at most.
Ending read_until_closed(int fd, std::chrono::milliseconds limit) {
    Ending ending;
    auto started = std::chrono::steady_clock::now();
    auto deadline = started + limit;
    char buffer[4096];
    for (;;) {
        // Rounded down, so reading stops within the last millisecond before the limit. `closed`
        // then stays false, which some tests rely on to show that a connection is still open.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A reset counts as closed just like an orderly end: the tests ask whether the server let
        // go, not how.
        if (n <= 0) {
            ending.closed = true;
            break;
        }
        ending.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ending.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return ending;
}

// A listener with short limits and a "wait" command that blocks until released.
class BoundedServer {
public:
    explicit BoundedServer(ConnectionLimits limits) {
        auto services = std::make_shared<Services>();
        services->token = token;
        // The handler holds its own share of the gate, not a pointer to this object, so one still
        // running after the object is gone does not touch freed memory.
        auto gate = gate_;
        services->dispatch = [gate](const std::string& method, nlohmann::json) -> Result<std::string> {
            if (method == "wait") {
                std::unique_lock lock(gate->mutex);
                // Counted under the lock before blocking, so once `wait_for_waiting` sees the
                // count, that many handlers are inside. Waiting tests and held handlers share one
                // condition variable, so everyone is woken and checks its own condition.
                gate->waiting += 1;
                gate->changed.notify_all();
                // Held until the test lets go; the bound only ends a test that never does.
                gate->changed.wait_for(lock, std::chrono::seconds(300), [&] { return gate->open; });
            }
            return std::string(R"({"ok":true})");
        };
        services->media_file = [](const std::string&, bool) { return MediaFile{}; };
        services->write_json = [](const nlohmann::json& v) { return v.dump(); };
        auto listener = Listener::bind_loopback();
        // The fatal assertions of GoogleTest return from the function, which a constructor does
        // not allow.
        EXPECT_TRUE(listener);
        port_ = listener->port();
        listener->serve(services, limits);
    }
    // Lets held handlers go even when a failed assertion ends the test before its own `release`.
    ~BoundedServer() { release(); }

    std::uint16_t port() const { return port_; }
    // `method` is the HTTP verb here; the command name is inside `body`. The default "close" makes
    // the server end the connection after its answer, which is the end that `read_until_closed`
    // waits for.
    std::string request(const std::string& method, const std::string& body, const char* connection = "close") const {
        return method + " /api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " +
               token + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: " + connection + "\r\n\r\n" + body;
    }
    bool wait_for_waiting(int count) {
        std::unique_lock lock(gate_->mutex);
        // A loaded machine may take seconds to pass a request to its handler.
        return gate_->changed.wait_for(lock, std::chrono::seconds(120), [&] { return gate_->waiting >= count; });
    }
    // The gate stays open from here on, so a later "wait" returns at once.
    void release() {
        std::lock_guard lock(gate_->mutex);
        gate_->open = true;
        gate_->changed.notify_all();
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int waiting = 0;
        bool open = false;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::uint16_t port_ = 0;
};


TEST(ConnectionLimits, EndsRequestsThatNeverCompleteAndIdleConnections) {
    using namespace std::chrono_literals;
    // All the time limits are equal and far below the 2 seconds allowed further down, so each row
    // ends in time whichever limit applies to it.
    BoundedServer server({.header_timeout = 300ms, .idle_timeout = 300ms, .body_timeout = 300ms,
                          .write_stall_timeout = 300ms, .max_connections = 64});
    // A complete request that asks to keep the connection, so that after its answer the idle limit
    // is what ends it.
    const std::string full = server.request("POST", "{\"method\":\"x\"}", "keep-alive");
    std::string promised = server.request("POST", std::string(1000, ' '));
    // The head still promises 1000 bytes, but only 36 of them are sent, so the server waits for
    // 964 that never come.
    promised.resize(promised.size() - 1000 + 36);
    struct Case {
        const char* name;
        std::string sent;
        const char* answer;  // the start of what the server says before it closes; "" for nothing
    };
    // A connection that sent nothing is closed without a word, while one that started a request is
    // told 408.
    const Case cases[] = {
        {"silent connection", "", ""},
        {"header never ends", "GET /health HTTP/1.1\r\nHost: 127.0.0.1", "HTTP/1.1 408 Request Timeout"},
        {"body shorter than promised", promised, "HTTP/1.1 408 Request Timeout"},
        {"kept alive, then idle", full, "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        if (!c.sent.empty()) send_text(fd, c.sent);
        auto ending = read_until_closed(fd, 3s);
        ::close(fd);
        EXPECT_TRUE(ending.closed) << c.name;
        EXPECT_LT(ending.after, 2s) << c.name;
        EXPECT_EQ(ending.bytes.substr(0, std::string(c.answer).size()), c.answer) << c.name;
        // An empty prefix matches any text, so the check above proves nothing for the silent row;
        // this one asks for no bytes at all.
        if (std::string(c.answer).empty()) { EXPECT_EQ(ending.bytes, "") << c.name; }
    }
}

TEST(ConnectionLimits, ClosesTheLongestWaitingConnectionToServeANewOne) {
    using namespace std::chrono_literals;
    BoundedServer server({.max_connections = 4});
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i) {
        silent.push_back(connect_to(server.port()));
        // Spaces out the connections so that their order of arrival, and with it which one has
        // waited longest, is clear to the server.
        std::this_thread::sleep_for(5ms);
    }
    int fd = connect_to(server.port());
    send_text(fd, server.request("POST", "{\"method\":\"x\"}"));
    auto ending = read_until_closed(fd, 3s);
    ::close(fd);
    EXPECT_EQ(ending.bytes.substr(0, 15), "HTTP/1.1 200 OK");
    // The oldest silent ones made room; the newest still wait for their request.
    EXPECT_TRUE(read_until_closed(silent.front(), 1s).closed);
    // Nothing is sent and nothing closes within 200 ms, so reading gives up with `closed` still
    // false.
    EXPECT_FALSE(read_until_closed(silent.back(), 200ms).closed);
    for (int s : silent) ::close(s);
}

TEST(ConnectionLimits, RefusesWithOneSentenceWhenEveryConnectionIsBusy) {
    using namespace std::chrono_literals;
    BoundedServer server({.max_connections = 3});
    std::vector<int> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(connect_to(server.port()));
        send_text(busy.back(), server.request("POST", "{\"method\":\"wait\"}"));
    }
    // All three must be inside their handlers first. Until then one could still count as waiting
    // for its request and be closed to make room, as in the test before, and the fourth would not
    // be refused.
    ASSERT_TRUE(server.wait_for_waiting(3));
    int fd = connect_to(server.port());
    send_text(fd, server.request("POST", "{\"method\":\"x\"}"));
    auto refused = read_until_closed(fd, 3s);
    ::close(fd);
    EXPECT_EQ(refused.bytes.substr(0, 32), "HTTP/1.1 503 Service Unavailable");
    // Built from the server's own constant with the same JSON writer, so the wording can change
    // without touching this test.
    EXPECT_NE(refused.bytes.find(nlohmann::json{{"error", too_many_connections}}.dump()), std::string::npos)
        << refused.bytes;
    // Has to come before the reads below, since the held handlers answer only once the gate opens.
    // Each then gets its 200, which shows that the refused connection cost none of the running
    // ones their answer.
    server.release();
    for (int b : busy) {
        auto served = read_until_closed(b, 3s);
        EXPECT_EQ(served.bytes.substr(0, 15), "HTTP/1.1 200 OK");
        ::close(b);
    }
}

}  // namespace
}  // namespace quorvelle::server
