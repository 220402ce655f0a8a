// The HTTPS client: trust, redirects, size limits, dropped connections, cancel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "account/fake_services.h"
#include "https_client/client.h"
#include "support/instrumented.h"

using namespace quorvelle;
using namespace quorvelle::test_support;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string models = "/api/v1/models";

// The URL is built on the service's own base, so a test that needs another scheme or method
// changes the returned request before sending it.
https_client::Request get(const FakeServices& service, const std::string& path = models) {
    https_client::Request request;
    request.url = service.base() + path;
    return request;
}

// Folds a reply or a failure into one short text, so a table row can state either outcome as a
// string. The body counts by its size only, which keeps a 16 MiB reply out of a failed test's
// message.
std::string describe(const std::expected<https_client::Response, https_client::Error>& reply) {
    if (reply) return "status " + std::to_string(reply->status) + ", " + std::to_string(reply->body.size()) + " bytes";
    switch (reply.error().kind) {
    case https_client::Failure::no_reply: return "no reply";
    case https_client::Failure::too_large: return "too large";
    case https_client::Failure::interrupted: return "interrupted";
    case https_client::Failure::cancelled: return "cancelled";
    }
    // Reached only by a kind that is none of the enumerators above.
    return "?";
}

}  // namespace

// The same request goes out with and without the service's CA, so trust is the only difference
// between the two outcomes.
TEST(HttpClient, TrustsTheExtraCaOnlyWhenGiven) {
    FakeServices service;
    auto reply = service.client().send(get(service));
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(json::parse(reply->body)["data"][0]["id"], "openai/gpt-6-luna");

    EXPECT_EQ(describe(https_client::Client::create()->send(get(service))), "no reply");
    // Still the one request from the trusting client: the other gave up before the service could
    // log anything.
    EXPECT_EQ(service.requests().size(), 1u);

    // A CA file that can't be read fails when the client is created, not at the first send.
    EXPECT_FALSE(https_client::Client::create({.extra_ca_file = service.ca_file().parent_path() / "missing.pem"}));
}

TEST(HttpClient, SpeaksOnlyHttpsAndFollowsNoRedirect) {
    FakeServices service;
    auto plain = get(service);
    // Keeps the service's port and changes the scheme, so something does listen there and the
    // failure comes from plain HTTP.
    plain.url = "http://127.0.0.1:" + service.base().substr(service.base().rfind(':') + 1) + models;
    EXPECT_EQ(describe(service.client().send(plain)), "no reply");

    service.script(models, {{"status", 301}, {"body", "{}"}});
    auto reply = service.client().send(get(service));
    EXPECT_EQ(describe(reply), "status 301, 0 bytes");  // the body of a non-2xx is never read
    // One logged request means that neither the plain one nor a second one after the 301 arrived.
    EXPECT_EQ(service.requests().size(), 1u);
}

// One scripted reply and the text describe() must give for it.
struct SizeCase {
    const char* name;
    json reply;
    const char* outcome;
};

// The limit is inclusive: 16 × 1024 × 1024 = 16777216 bytes pass and one more fails. A chunked
// reply declares no length, so its excess shows only by counting what arrives. A drop is "no
// reply" before the headers and "interrupted" after them, and the huge 500 keeps its status
// because its body is left unread.
TEST(HttpClient, LimitsTheBodyWhileItArrives) {
    const std::size_t limit = https_client::default_body_limit;
    const SizeCase cases[] = {
        {"exactly the limit, chunked", {{"size", limit}, {"chunked", true}}, "status 200, 16777216 bytes"},
        {"exactly the limit, with length", {{"size", limit}}, "status 200, 16777216 bytes"},
        {"one byte more, chunked", {{"size", limit + 1}, {"chunked", true}}, "too large"},
        {"error status with a huge body", {{"status", 500}, {"size", limit + 1}}, "status 500, 0 bytes"},
        {"dropped before the reply", {{"drop", "no_reply"}}, "no reply"},
        {"dropped in the body", {{"drop", "mid_body"}, {"body", "{\"a\":\"0123456789\"}"}}, "interrupted"},
    };
    FakeServices service;
    auto client = service.client();
    // The client is shared by all the cases, so it must still work after a refused or dropped
    // reply. A silent retry after a drop would push the request count below past the number of
    // cases.
    for (const auto& c : cases) {
        service.script(models, c.reply);
        EXPECT_EQ(describe(client.send(get(service))), c.outcome) << c.name;
    }
    // Every request went out exactly once.
    EXPECT_EQ(service.requests().size(), std::size(cases));
}

// With no body to count, the refusal can only come from the declared length. The elapsed time
// tells it apart from a client that waits for the body first.
TEST(HttpClient, RefusesADeclaredLengthBeforeReadingTheBody) {
    FakeServices service;
    // The header promises one byte too many and the body never comes.
    service.script(models, {{"content_length", https_client::default_body_limit + 1}, {"stall_ms", 60000}});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(service.client().send(get(service))), "too large");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // well short of the stall
}

// The kind of failure tells how far the exchange got: a limit that runs out before the headers
// gives "no reply", one that runs out during the body gives "interrupted", and a cancel gives
// "cancelled" instead of either.
TEST(HttpClient, TimesOutAndCancels) {
    FakeServices service;
    // The service's delays and stalls last far longer than the limits and waits below.
    service.script(models, {{"delay_ms", 60000}, {"body", "{}"}});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(service.client(scaled(500ms)).send(get(service))), "no reply");
    EXPECT_LT(std::chrono::steady_clock::now() - started, scaled(20s));

    // The headers must arrive within the limit for the stall after them to count: a
    // loaded machine, or an instrumented fake service, takes longer over its handshake.
    service.script(models, {{"stall_ms", 60000}, {"body", "{\"a\":1}"}});
    EXPECT_EQ(describe(service.client(scaled(10s)).send(get(service))), "interrupted");

    service.script(models, {{"delay_ms", 60000}, {"body", "{}"}});
    // Atomic because the canceller thread writes it while the callback given to send() reads it.
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancelled = true;
    });
    // Taken after the thread has started, so the measured time includes at most its 200 ms sleep
    // plus the client's reaction.
    started = std::chrono::steady_clock::now();
    auto reply = service.client().send(get(service), [&] { return cancelled.load(); });
    auto took = std::chrono::steady_clock::now() - started;
    // Joined before the checks, as a std::thread destroyed while still joinable ends the whole
    // program.
    canceller.join();
    EXPECT_EQ(describe(reply), "cancelled");
    EXPECT_LT(took, 200ms + scaled(10s));  // polled every 50 ms; the rest is a loaded machine's slack
}

// An HTTP client may announce a large body with "Expect: 100-continue" and pause for the service's
// go-ahead. The logged request must lack that header and still hold the full 2 MiB.
TEST(HttpClient, PostsLargeBodiesWithoutWaitingForContinue) {
    FakeServices service;
    https_client::Request request = get(service, "/functions/v1/cloud/inference");
    request.method = https_client::Method::post;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::string(2 * 1024 * 1024, 'x');
    auto reply = service.client().send(request);
    // The request has no authorization header, so the service answers 401, and the size reads 0 as
    // for other error statuses.
    EXPECT_EQ(describe(reply), "status 401, 0 bytes");
    auto logged = service.requests();
    // Asserted, not just expected, because the lines below index the first entry.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_FALSE(logged[0]["headers"].contains("expect"));
    EXPECT_EQ(logged[0]["body"].get<std::string>().size(), request.body->size());
}
