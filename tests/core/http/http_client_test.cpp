#include "core/http/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "tests/fixtures/http_test_server.h"

namespace sonvar {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TestHttpServer;

HttpClient make_client(std::chrono::milliseconds request_timeout = 5s) {
    auto client = HttpClient::create({.connect_timeout = 2s, .request_timeout = request_timeout});
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

TEST(HttpClient, GetStreamsTheBodyInPiecesWithItsLengthAndHeaders) {
    const std::string body = pattern(3 << 20);  // larger than the client's internal buffer
    TestHttpServer server([&](const TestHttpServer::Request&) {
        return TestHttpServer::Response{.status = 200, .headers = {{"X-Thing", "  valor  "}}, .body = body};
    });
    auto response = make_client().send({.url = server.url("/a/b?c=d")});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->content_length(), body.size());
    EXPECT_EQ(response->header("x-thing"), "valor");
    std::string got;
    std::array<char, 100'003> buffer{};
    while (true) {
        auto n = response->read(buffer);
        ASSERT_TRUE(n.has_value()) << n.error();
        if (*n == 0) break;
        ASSERT_LE(*n, buffer.size());
        got.append(buffer.data(), *n);
    }
    EXPECT_EQ(got, body);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/a/b?c=d");
}

TEST(HttpClient, PostSendsBodyHeadersAndLengthWithoutExpectContinue) {
    TestHttpServer server(
        [](const TestHttpServer::Request&) { return TestHttpServer::Response{.status = 201, .body = "ok"}; });
    const std::string body = pattern(2 << 20);
    auto response = make_client().send({.method = "POST",
                                        .url = server.url("/up"),
                                        .headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/x"}},
                                        .body = body});
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status(), 201);
    EXPECT_EQ(response->read_all(1 << 20).value_or("?"), "ok");
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(r.header("Authorization"), "Bearer k");
    EXPECT_EQ(r.header("Content-Type"), "application/x");
    EXPECT_FALSE(r.header("Expect").has_value());
}

TEST(HttpClient, InvalidRequestsFailBeforeAnythingIsSent) {
    TestHttpServer server([](const TestHttpServer::Request&) { return TestHttpServer::Response{}; });
    const HttpClient client = make_client();
    for (int byte = 0; byte < 128; ++byte) {
        const bool control = (byte < 0x20 && byte != '\t') || byte == 0x7F;
        if (!control) continue;
        const std::string key = std::string("sk-") + static_cast<char>(byte) + "x";
        auto response = client.send(
            {.method = "POST", .url = server.url("/"), .headers = {{"Authorization", "Bearer " + key}}});
        EXPECT_FALSE(response.has_value()) << "byte " << byte;
    }
    EXPECT_FALSE(client.send({.url = "http://exa mple.com/"}).has_value());
    EXPECT_FALSE(client.send({.url = "not a url"}).has_value());
    EXPECT_FALSE(client.send({.url = "file:///etc/passwd"}).has_value());
    // libcurl refuses option strings over 8 MB; the refusal fails the request.
    const auto refused = client.send({.method = std::string(9'000'000, 'X'), .url = server.url("/")});
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), ::testing::StartsWith("libcurl rechazó una opción: "));
    EXPECT_EQ(server.request_count(), 0u);
    // A tab is a legal header byte.
    EXPECT_TRUE(client.send({.url = server.url("/"), .headers = {{"X-A", "a\tb"}}}).has_value());
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
    std::uint16_t port = 0;
    {
        TestHttpServer server([](const TestHttpServer::Request&) { return TestHttpServer::Response{}; });
        port = server.port();
    }
    auto response = make_client().send({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
    ASSERT_FALSE(response.has_value());
    EXPECT_FALSE(response.error().empty());
}

TEST(HttpClient, TimeOutsBoundTheWaitForTheResponseAndEachRead) {
    TestHttpServer slow([](const TestHttpServer::Request&) {
        return TestHttpServer::Response{.body = "late", .delay_before_response = 60s};
    });
    const auto start = std::chrono::steady_clock::now();
    auto response = make_client(300ms).send({.url = slow.url("/")});
    ASSERT_FALSE(response.has_value());
    EXPECT_THAT(response.error(), HasSubstr("timed out"));
    // Cut by the client, long before the server would have answered.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    TestHttpServer stalls([](const TestHttpServer::Request&) {
        return TestHttpServer::Response{.body = pattern(1000), .cut_after = 10, .stall_after_cut = 3s};
    });
    auto stalled = make_client(300ms).send({.url = stalls.url("/")});
    ASSERT_TRUE(stalled.has_value()) << stalled.error();
    std::array<char, 64> buffer{};
    auto first = stalled->read(buffer);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 10u);
    auto second = stalled->read(buffer);
    ASSERT_FALSE(second.has_value());
    EXPECT_THAT(second.error(), HasSubstr("timed out"));
}

TEST(HttpClient, BodyWithoutLengthEndsAtCloseAndACutBodyIsAnError) {
    const std::string body = pattern(500'000);
    TestHttpServer server([&](const TestHttpServer::Request& r) {
        if (r.target == "/nolength") return TestHttpServer::Response{.body = body, .send_content_length = false};
        return TestHttpServer::Response{.body = body, .cut_after = 123'456};
    });
    const HttpClient client = make_client();
    auto whole = client.send({.url = server.url("/nolength")});
    ASSERT_TRUE(whole.has_value());
    EXPECT_FALSE(whole->content_length().has_value());
    EXPECT_EQ(whole->read_all(1 << 20).value_or(""), body);

    auto cut = client.send({.url = server.url("/cut")});
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->content_length(), body.size());
    std::string got;
    std::array<char, 65536> buffer{};
    std::expected<std::size_t, std::string> n;
    while ((n = cut->read(buffer)) && *n > 0) got.append(buffer.data(), *n);
    ASSERT_FALSE(n.has_value()) << "a short body must not look complete";
    EXPECT_EQ(got, body.substr(0, 123'456));
}

TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
    TestHttpServer server([](const TestHttpServer::Request& r) { return TestHttpServer::Response{.body = r.target}; });
    const HttpClient client = make_client();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k) {
                const std::string path = "/t" + std::to_string(i) + "/" + std::to_string(k);
                auto r = client.send({.url = server.url(path)});
                if (r && r->read_all(1 << 20).value_or("") == path) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 160);
}

TEST(HttpClient, RedirectsAreFollowedUnlessTheRequestSaysNot) {
    TestHttpServer target([](const TestHttpServer::Request&) { return TestHttpServer::Response{.body = "landed"}; });
    TestHttpServer origin([&](const TestHttpServer::Request&) {
        return TestHttpServer::Response{
            .status = 302, .headers = {{"Location", target.url("/elsewhere")}}, .body = "moved"};
    });
    const HttpClient client = make_client();
    auto followed = client.send({.url = origin.url("/")});
    ASSERT_TRUE(followed.has_value()) << followed.error();
    EXPECT_EQ(followed->status(), 200);
    EXPECT_EQ(followed->read_all(1 << 20).value_or(""), "landed");
    ASSERT_EQ(target.request_count(), 1u);

    auto kept = client.send({.url = origin.url("/"), .headers = {{"x-api-key", "secret"}}, .follow_redirects = false});
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(kept->status(), 302);
    EXPECT_EQ(kept->read_all(1 << 20).value_or(""), "moved");
    EXPECT_EQ(target.request_count(), 1u) << "the key must not travel to the redirect's host";
}

TEST(HttpStatusText, StandardPhrasesAndUnknownCodes) {
    const std::pair<int, const char*> cases[] = {
        {200, "200 OK"},
        {206, "206 Partial Content"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {416, "416 Range Not Satisfiable"},
        {429, "429 Too Many Requests"},
        {500, "500 Internal Server Error"},
        {599, "599 <unknown status code>"},
        {299, "299 <unknown status code>"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(http_status_text(code), text);
}

}  // namespace
}  // namespace sonvar
