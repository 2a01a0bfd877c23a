// The HTTP client against a loopback server started by the test: statuses and
// bodies, one worker serving a queue in order, a new worker after the
// linger, the port and scheme rules, credentials that never leave without
// TLS, time-outs, refused and closed connections, redirect limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host/HttpClient.h"
#include "test_http_server.h"

using VQ::HttpRequest;
using VQ::HttpRequestFunction;
using VQ::HttpSessionCurl;
using velura_test::LoopbackServer;

namespace {

// What a completion copies out of its request, so that the test can look at it after the request
// is gone. The status starts at -2, a value no test expects from the client, which uses 0 and -1
// for its failures. hadBody tells a null body from an empty string.
struct Outcome {
    int32_t status = -2;
    std::string body;
    bool hadBody = false;
    std::thread::id thread;
};

// Submits one request and waits for its completion.
Outcome Fetch(HttpSessionCurl& session, HttpRequest::Endpoint endpoint, const HttpRequest::Authorization& auth = {})
{
    std::promise<Outcome> done;
    // The function runs on the session's worker and holds done by reference. That works because
    // Fetch stays blocked in f.get() until the value is set.
    auto request = std::make_shared<HttpRequestFunction>(std::move(endpoint), [&](const HttpRequest& r) {
        Outcome o;
        o.status = r.Status();
        o.hadBody = r.Body() != nullptr;
        // An empty answer has a null Body(), which must not be handed to assign.
        if (r.Body())
            o.body.assign(r.Body(), r.Length());
        o.thread = std::this_thread::get_id();
        done.set_value(o);
    });
    request->SetAuthorization(auth);
    auto f = done.get_future();
    EXPECT_TRUE(session.Submit(request));
    return f.get();
}

// Names the scheme because Endpoint's own default is https, which the plain loopback server can't
// answer.
HttpRequest::Endpoint Local(const LoopbackServer& s, const std::string& path, const std::string& scheme = "http")
{
    return HttpRequest::Endpoint("127.0.0.1", path, scheme, s.Port());
}

} // namespace

TEST(HttpPorts, SchemeAndPortRules)
{
    struct Case {
        const char* scheme;
        int32_t port;
        int32_t expected;
    };
    // Worked from the rule: a port of 1 or more is used as given; otherwise
    // https (in any case, or no scheme) goes to 443 and anything else to the
    // scheme's own default (0).
    const Case cases[] = {
        {"https", -1, 443}, {"", 0, 443},    {"HTTPS", -1, 443}, {"HtTpS", 0, 443},
        {"http", -1, 0},    {"HTTP", 0, 0},  {"http", 8080, 8080}, {"https", 1, 1},
    };
    for (const auto& c : cases) {
        HttpRequest::Endpoint e("h", "/", c.scheme, c.port);
        EXPECT_EQ(VQ::HttpConnectPort(e), c.expected) << c.scheme << " " << c.port;
    }
    EXPECT_EQ(HttpRequest::Endpoint("h", "/").scheme, "https");
}

TEST(HttpPorts, SendRequestTurnsPort80IntoTheDefault)
{
    // With no scheme the endpoint becomes https, and port 80 is dropped in favour of 443. With
    // "http" the same 80 becomes 0, which leaves the port to the scheme. Another port, such as
    // 8443, is kept.
    auto e = VQ::HttpSendRequestEndpoint("example", "/a", 80, nullptr);
    EXPECT_EQ(e.scheme, "https");
    EXPECT_EQ(VQ::HttpConnectPort(e), 443);
    // Null host and path become empty strings.
    auto h = VQ::HttpSendRequestEndpoint(nullptr, nullptr, 80, "http");
    EXPECT_EQ(h.host, "");
    EXPECT_EQ(h.path, "");
    EXPECT_EQ(VQ::HttpConnectPort(h), 0);
    EXPECT_EQ(VQ::HttpConnectPort(VQ::HttpSendRequestEndpoint("x", "/", 8443, nullptr)), 8443);
}

TEST(HttpClient, ExecuteGetsStatusBodyAndUserAgent)
{
    LoopbackServer server;
    server.SetReleases("{\"windows\": [1]}");
    HttpSessionCurl session;
    int32_t status = -2;
    std::string body;
    // The locals are read straight after Execute with no lock or wait, so this also relies on
    // Execute having run the completion before it returns.
    auto r = std::make_shared<HttpRequestFunction>(Local(server, "/releases.json"), [&](const HttpRequest& q) {
        status = q.Status();
        body.assign(q.Body(), q.Length());
    });
    EXPECT_TRUE(session.Execute(r));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "{\"windows\": [1]}");
    auto hits = server.Hits();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].userAgent, "Tessaray Connect/1.0");
}

TEST(HttpClient, ExecuteFailureGivesStatusZero)
{
    HttpSessionCurl session;
    int32_t status = -2;
    auto r = std::make_shared<HttpRequestFunction>(
        HttpRequest::Endpoint("127.0.0.1", "/", "http", LoopbackServer::RefusedPort()),
        [&](const HttpRequest& q) { status = q.Status(); });
    // Execute returns true even though the connection was refused; the failure shows only in the
    // status. That status is 0 here, while a submitted request that fails reports -1.
    EXPECT_TRUE(session.Execute(r));
    EXPECT_EQ(status, 0);
}

TEST(HttpClient, ErrorStatusIsReportedWithItsBody)
{
    LoopbackServer server;
    HttpSessionCurl session;
    auto o = Fetch(session, Local(server, "/missing.json"));
    EXPECT_EQ(o.status, 404);
    // A 404 is an answer, not a failure: the server's status and text both reach the completion.
    EXPECT_EQ(o.body, "not here");
}

TEST(HttpClient, EmptyBodyHasNoBuffer)
{
    LoopbackServer server;
    HttpSessionCurl session;
    auto o = Fetch(session, Local(server, "/empty"));
    EXPECT_EQ(o.status, 200);
    EXPECT_FALSE(o.hadBody);
}

TEST(HttpClient, TwoSubmitsAreServedInOrderByOneWorker)
{
    LoopbackServer server;
    HttpSessionCurl session;
    std::mutex m;
    std::vector<std::pair<std::string, std::thread::id>> served;
    std::promise<void> both;
    // The path is captured by value because the stored function outlives this call's parameter.
    // Everything else is captured by reference and lives until the test ends, after both
    // completions have been waited for.
    auto make = [&](const std::string& path) {
        return std::make_shared<HttpRequestFunction>(Local(server, path), [&, path](const HttpRequest& r) {
            std::lock_guard lock(m);
            served.emplace_back(path + ":" + std::to_string(r.Status()), std::this_thread::get_id());
            // Tested for exactly 2, since setting a promise twice throws.
            if (served.size() == 2)
                both.set_value();
        });
    };
    auto f = both.get_future();
    ASSERT_TRUE(session.Submit(make("/releases.json")));
    ASSERT_TRUE(session.Submit(make("/missing.json")));
    f.get();
    // Read without the lock: the second completion set the promise after its own entry was added,
    // and nothing else is queued.
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[0].first, "/releases.json:200");
    EXPECT_EQ(served[1].first, "/missing.json:404");
    EXPECT_EQ(served[0].second, served[1].second);
    EXPECT_NE(served[0].second, std::this_thread::get_id());
    // Equal thread ids alone prove little, as a system may give an ended thread's id to a new one.
    // The count shows that no second worker was started.
    EXPECT_EQ(session.WorkersStarted(), 1u);
    auto hits = server.Hits();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].path, "/releases.json");
    EXPECT_EQ(hits[1].path, "/missing.json");
}

TEST(HttpClient, ANewWorkerStartsAfterTheLinger)
{
    LoopbackServer server;
    HttpSessionCurl session;
    EXPECT_EQ(Fetch(session, Local(server, "/releases.json")).status, 200);
    EXPECT_EQ(session.WorkersStarted(), 1u);
    // The worker stays for its linger, then ends by itself.
    for (int i = 0; i < 1000 && session.WorkerRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above stops after 1000 rounds of 10 ms, so a worker that doesn't end fails the test
    // here, after some ten seconds, instead of hanging it.
    ASSERT_FALSE(session.WorkerRunning());
    EXPECT_EQ(Fetch(session, Local(server, "/releases.json")).status, 200);
    EXPECT_EQ(session.WorkersStarted(), 2u);
}

TEST(HttpClient, RequestsRacingTheWorkersEndAreAllServed)
{
    // Submits land around the moment a lingering worker gives up; every one
    // must still complete (none may be left queued without a worker).
    LoopbackServer server;
    HttpSessionCurl session;
    // Starts the first worker, so that round 0 already has one whose end it can wait for.
    EXPECT_EQ(Fetch(session, Local(server, "/empty")).status, 200);
    for (int round = 0; round < 3; ++round) {
        while (session.WorkerRunning())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // The polling is fine, 200 microseconds, so these four threads submit very soon after the
        // worker is reported gone. They also race each other to start the next one.
        std::vector<std::future<Outcome>> all;
        for (int i = 0; i < 4; ++i)
            all.push_back(std::async(std::launch::async, [&] { return Fetch(session, Local(server, "/empty")); }));
        // A request left in the queue would show as a get() that doesn't return, not as a wrong
        // status.
        for (auto& f : all)
            EXPECT_EQ(f.get().status, 200);
    }
}

TEST(HttpClient, FailuresAreReportedAsMinusOne)
{
    LoopbackServer server;
    HttpSessionCurl::Limits limits;
    // Far below the 20 seconds for which the server holds /slow, so the client is the one that
    // gives up.
    limits.transferTimeout = std::chrono::milliseconds(300);
    // /big is 5000 bytes in one answer. /chunked sends pieces of 100, each within the limit, so
    // the client has to add them up: ten pieces make 1000, and the eleventh takes it to 1100.
    limits.maxBodyBytes = 1000;
    HttpSessionCurl session(limits);
    struct Case {
        const char* what;
        HttpRequest::Endpoint endpoint;
    };
    const Case cases[] = {
        {"time-out", Local(server, "/slow")},
        {"refused", HttpRequest::Endpoint("127.0.0.1", "/", "http", LoopbackServer::RefusedPort())},
        {"closed", HttpRequest::Endpoint("127.0.0.1", "/", "http", server.CloserPort())},
        {"redirect loop", Local(server, "/loop")},
        {"too large", Local(server, "/big")},
        {"too large in pieces each below the limit", Local(server, "/chunked")},
        {"no host", HttpRequest::Endpoint("", "/", "http", server.Port())},
        {"other scheme", HttpRequest::Endpoint("127.0.0.1", "/", "ftp", server.Port())},
    };
    for (const auto& c : cases) {
        // The cases share one session, so each also shows that the failure before it left the
        // session usable.
        auto o = Fetch(session, c.endpoint);
        EXPECT_EQ(o.status, -1) << c.what;
        // Bytes that arrived before the failure, as in the chunked case, are not passed on as a
        // partial body.
        EXPECT_FALSE(o.hadBody) << c.what;
    }
    // Shows that the "closed" case did get a connection which was then dropped, and so isn't a
    // second "refused" case.
    EXPECT_GE(server.ClosedCount(), 1);
    // The client has left, but the server's handler may still be waiting; this lets it finish at
    // once.
    server.ReleaseSlow();
}

// A chunked body within the limit arrives whole and in order.
TEST(HttpClient, AChunkedBodyWithinTheLimitArrivesWhole)
{
    LoopbackServer server;
    HttpSessionCurl::Limits limits;
    // Exactly the size of the body, so this also fixes the limit as inclusive.
    limits.maxBodyBytes = 5000;
    HttpSessionCurl session(limits);
    auto o = Fetch(session, Local(server, "/chunked"));
    EXPECT_EQ(o.status, 200);
    ASSERT_EQ(o.body.size(), 5000u);
    // Piece k is a hundred times the letter k % 26: offset 2700 is piece 27, so 'b' again. Swapped
    // or repeated neighbours would show.
    for (size_t i = 0; i < o.body.size(); i += 100)
        EXPECT_EQ(o.body.substr(i, 100), std::string(100, char('a' + i / 100 % 26))) << i;
}

TEST(HttpClient, ARedirectIsFollowed)
{
    LoopbackServer server;
    server.SetReleases("[]");
    HttpSessionCurl session;
    auto o = Fetch(session, Local(server, "/moved"));
    EXPECT_EQ(o.status, 200);
    // "[]" differs from the list the server starts with, so it must have come from /releases.json
    // after the redirect.
    EXPECT_EQ(o.body, "[]");
}

TEST(HttpClient, SchemeIsReadWithoutRegardToCase)
{
    LoopbackServer server;
    HttpSessionCurl session;
    // "HTTP" reaches the plain server.
    EXPECT_EQ(Fetch(session, Local(server, "/releases.json", "HTTP")).status, 200);
    // "HTTPS" is TLS, not a plain request: the plain server never serves it,
    // so a token given with it never travels in the clear.
    HttpRequest::Authorization auth;
    auth.token = "secret";
    EXPECT_EQ(Fetch(session, Local(server, "/releases.json", "HTTPS"), auth).status, -1);
    for (const auto& h : server.Hits())
        EXPECT_EQ(h.authorization, "");
}

TEST(HttpClient, CredentialsAreNeverSentWithoutTls)
{
    LoopbackServer server;
    HttpSessionCurl session;
    HttpRequest::Authorization token;
    token.token = "secret";
    HttpRequest::Authorization basic;
    basic.userName = "user";
    basic.password = "pass";
    HttpRequest::Authorization userOnly; // no password: no credentials at all
    userOnly.userName = "user";
    EXPECT_EQ(Fetch(session, Local(server, "/releases.json"), token).status, -1);
    EXPECT_EQ(Fetch(session, Local(server, "/releases.json"), basic).status, -1);
    // The refusal comes before a request reaches the server, not after an answer.
    EXPECT_TRUE(server.Hits().empty());
    EXPECT_EQ(Fetch(session, Local(server, "/releases.json"), userOnly).status, 200);
    ASSERT_EQ(server.Hits().size(), 1u);
    EXPECT_EQ(server.Hits()[0].authorization, "");
}

TEST(HttpClient, AThrowingCompletionDoesNotStopTheWorker)
{
    LoopbackServer server;
    HttpSessionCurl session;
    // An empty stored function throws std::bad_function_call on the worker.
    ASSERT_TRUE(session.Submit(std::make_shared<HttpRequestFunction>(Local(server, "/empty"), nullptr)));
    // Uses the same session, so it completes only if requests are still served after the
    // exception.
    EXPECT_EQ(Fetch(session, Local(server, "/releases.json")).status, 200);
    auto direct = std::make_shared<HttpRequestFunction>(Local(server, "/empty"), nullptr);
    // Execute doesn't swallow the exception as the worker does; its caller gets it.
    EXPECT_THROW(session.Execute(direct), std::bad_function_call);
}

namespace {
struct CallbackResult {
    std::promise<void> done;
    int32_t status = -2;
    std::string body;
};
// Plain function that gets its result record back through the user pointer. The body belongs to
// the function, which has to free it; it may be null, and free accepts that.
void OnDone(int32_t status, void* body, uint64_t length, void* user)
{
    auto* r = static_cast<CallbackResult*>(user);
    r->status = status;
    if (body)
        r->body.assign(static_cast<char*>(body), length);
    std::free(body);
    // Must come last: it wakes the test, which then reads the other fields and may end, taking the
    // record with it.
    r->done.set_value();
}
} // namespace

TEST(HttpClient, SendRequestCallsThePlainFunctionWithTheBody)
{
    LoopbackServer server;
    server.SetReleases("{\"windows\": []}");
    CallbackResult result;
    auto f = result.done.get_future();
    // The 0 only says that the request was taken. The outcome comes through OnDone, which is why
    // the refused request below also returns 0 and then reports -1.
    ASSERT_EQ(VQ::HttpSendRequest(&OnDone, &result, "127.0.0.1", "/releases.json", server.Port(), "http", nullptr), 0);
    f.get();
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "{\"windows\": []}");

    // A token over plain HTTP is refused before anything is sent.
    const char* auth[3] = {"tok", nullptr, nullptr};
    CallbackResult refused;
    auto g = refused.done.get_future();
    ASSERT_EQ(VQ::HttpSendRequest(&OnDone, &refused, "127.0.0.1", "/releases.json", server.Port(), "http", auth), 0);
    g.get();
    EXPECT_EQ(refused.status, -1);
    // The one hit is the first request's.
    EXPECT_EQ(server.Hits().size(), 1u);
}

TEST(HttpClient, DestroyingTheSessionCompletesTheRequestInFlight)
{
    LoopbackServer server;
    // Declared outside the block so that it outlives the session, whose destructor may still run
    // the completion.
    std::atomic<int32_t> status{-2};
    {
        HttpSessionCurl session;
        ASSERT_TRUE(session.Submit(std::make_shared<HttpRequestFunction>(
            Local(server, "/slow"), [&](const HttpRequest& r) { status = r.Status(); })));
        // The server records a hit before it starts to hold /slow, so once one is seen the request
        // is in flight and not just queued.
        while (server.Hits().empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The answer is let go just before the session is destroyed at the end of the block. The
        // destructor has to see the transfer through, or the status would not be 200.
        server.ReleaseSlow();
    }
    EXPECT_EQ(status.load(), 200);
}

TEST(HttpClient, CredentialsTravelOverTls)
{
    LoopbackServer plain;
    // The plain server comes first because its port is part of the address that /to-plain
    // redirects to.
    velura_test::TlsLoopbackServer tls("http://127.0.0.1:" + std::to_string(plain.Port()) + "/releases.json");
    ASSERT_TRUE(tls.Ready());
    HttpSessionCurl::Limits limits;
    // The test's certificate is self-signed, so the client accepts it only when it is named here.
    limits.caFile = tls.CertFile();
    HttpSessionCurl session(limits);
    HttpRequest::Authorization token;
    token.token = "secret";
    HttpRequest::Authorization basic;
    basic.userName = "user";
    basic.password = "pass";
    struct Case {
        const char* scheme;
        HttpRequest::Authorization auth;
        std::string seen;
    };
    // "dXNlcjpwYXNz" is "user:pass" in base 64.
    const Case cases[] = {
        {"https", token, "Bearer secret"},
        {"HTTPS", token, "Bearer secret"},
        {"", basic, "Basic dXNlcjpwYXNz"},
        {"https", {}, ""},
    };
    for (const auto& c : cases) {
        auto o = Fetch(session, HttpRequest::Endpoint("127.0.0.1", "/auth", c.scheme, tls.Port()), c.auth);
        EXPECT_EQ(o.status, 200) << c.scheme;
        // /auth sends back the Authorization header it received, so the body is what really
        // travelled. The empty scheme counts as https, and no credentials means no header.
        EXPECT_EQ(o.body, c.seen) << c.scheme;
    }
    // A redirect may not take credentials off TLS; without them it may.
    EXPECT_EQ(Fetch(session, HttpRequest::Endpoint("127.0.0.1", "/to-plain", "https", tls.Port()), token).status, -1);
    // The token request ended at the redirect: the plain server wasn't asked at all, not even
    // without the token.
    EXPECT_TRUE(plain.Hits().empty());
    EXPECT_EQ(Fetch(session, HttpRequest::Endpoint("127.0.0.1", "/to-plain", "https", tls.Port())).status, 200);
    ASSERT_EQ(plain.Hits().size(), 1u);
    EXPECT_EQ(plain.Hits()[0].authorization, "");
}

TEST(HttpClient, AnUntrustedCertificateIsRefused)
{
    velura_test::TlsLoopbackServer tls;
    ASSERT_TRUE(tls.Ready());
    HttpSessionCurl session; // the system's certificates only
    EXPECT_EQ(Fetch(session, HttpRequest::Endpoint("127.0.0.1", "/auth", "https", tls.Port())).status, -1);
    // The connection fails while TLS is being set up, before a request could reach a handler.
    EXPECT_EQ(tls.Hits(), 0);
}
