#include "core/enhance/enhance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/scoped_env.h"

namespace sonvar {
namespace {

using test::ScopedEnv;
using testing::TestHttpServer;

const std::string kPrompt(ENHANCE_SYSTEM_PROMPT);

constexpr const char* kOpenAiReply =
    R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":" Hola. \n"}}]})";
constexpr const char* kAnthropicReply =
    R"({"id":"x","content":[{"type":"text","text":"\n Hola.  "}],"stop_reason":"end_turn"})";

TestHttpServer::Response reply_for(CloudProvider provider) {
    return {.status = 200, .body = provider == CloudProvider::Anthropic ? kAnthropicReply : kOpenAiReply};
}

// A server that answers every request with the provider's well-formed reply.
struct Peer {
    explicit Peer(CloudProvider provider)
        : server([provider](const TestHttpServer::Request&) { return reply_for(provider); }) {}
    TestHttpServer server;
};

ProviderConfig config_for(const TestHttpServer& server, CloudProvider provider, std::string model) {
    return {.api_key = "key-1", .model = std::move(model), .endpoint = server.url("/e"), .provider = provider};
}

std::size_t code_points(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(
        utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

TEST(EnhanceSystemPrompt, IsTheFixedSpanishInstructionOf282Characters) {
    EXPECT_EQ(ENHANCE_SYSTEM_PROMPT.size(), 288u);
    EXPECT_EQ(code_points(ENHANCE_SYSTEM_PROMPT), 282u);
    EXPECT_TRUE(ENHANCE_SYSTEM_PROMPT.starts_with("Sos un corrector de dictado por voz. Recibís"));
    EXPECT_TRUE(ENHANCE_SYSTEM_PROMPT.ends_with("devolvé únicamente el texto corregido."));
}

TEST(EnhanceText, RequestBodiesAreCompactSortedAndKeepNonAsciiAsItIs) {
    const std::string tricky = "él dijo \"sí\"\n\t\x01 / \\ 日本 \x7f";
    const std::string tricky_json = "\"él dijo \\\"sí\\\"\\n\\t\\u0001 / \\\\ 日本 \x7f\"";
    const struct {
        CloudProvider provider;
        std::string model;
        std::string text;
        std::string body;
    } cases[] = {
        {CloudProvider::OpenAi, "gpt-4o-mini", "hola",
         R"({"messages":[{"content":")" + kPrompt +
             R"(","role":"system"},{"content":"hola","role":"user"}],"model":"gpt-4o-mini"})"},
        {CloudProvider::Groq, "llama-3.3-70b-versatile", tricky,
         R"({"messages":[{"content":")" + kPrompt + R"(","role":"system"},{"content":)" + tricky_json +
             R"(,"role":"user"}],"model":"llama-3.3-70b-versatile"})"},
        {CloudProvider::Anthropic, "claude-haiku-4-5-20251001", "hola",
         R"({"max_tokens":1024,"messages":[{"content":"hola","role":"user"}],"model":"claude-haiku-4-5-20251001","system":")" +
             kPrompt + R"("})"},
        {CloudProvider::Anthropic, "m", "",
         R"({"max_tokens":1024,"messages":[{"content":"","role":"user"}],"model":"m","system":")" + kPrompt + R"("})"},
        {CloudProvider::Anthropic, "m", tricky,
         R"({"max_tokens":1024,"messages":[{"content":)" + tricky_json + R"(,"role":"user"}],"model":"m","system":")" +
             kPrompt + R"("})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        Peer peer(c.provider);
        const auto result = enhance_text(config_for(peer.server, c.provider, c.model), c.text);
        ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
        EXPECT_EQ(*result, "Hola.");
        const auto r = peer.server.requests().at(0);
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/e");
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    }
}

TEST(EnhanceText, InvalidUtf8InTheRawTextIsSentAsReplacementCharacters) {
    Peer peer(CloudProvider::OpenAi);
    ASSERT_TRUE(enhance_text(config_for(peer.server, CloudProvider::OpenAi, "m"),
                             "a\xff"
                             "b")
                    .has_value());
    const auto body = nlohmann::json::parse(peer.server.requests().at(0).body);
    EXPECT_EQ(body["messages"][1]["content"],
              "a\xEF\xBF\xBD"
              "b");
}

TEST(EnhanceText, MaxTokensFollowsTheUtf8ByteLength) {
    std::string e_acute = "é";
    auto repeat = [](std::string_view piece, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += piece;
        return s;
    };
    const struct {
        std::string text;
        unsigned max_tokens;
    } cases[] = {
        {"", 1024},
        {std::string(1536, 'a'), 1024},
        {std::string(1537, 'a'), 1026},
        {std::string(1539, 'a'), 1026},
        {std::string(1540, 'a'), 1028},
        {std::string(24573, 'a'), 16382},
        {std::string(24574, 'a'), 16384},
        {std::string(100'000, 'a'), 16384},
        {repeat(e_acute, 300), 1024},  // 600 bytes
        {repeat(e_acute, 900), 1200},  // 1800 bytes, though 900 characters
    };
    Peer peer(CloudProvider::Anthropic);
    for (const auto& c : cases) {
        ASSERT_TRUE(enhance_text(config_for(peer.server, CloudProvider::Anthropic, "m"), c.text).has_value());
    }
    const auto requests = peer.server.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto body = nlohmann::json::parse(requests[i].body);
        EXPECT_EQ(body["max_tokens"], cases[i].max_tokens) << cases[i].text.size() << " bytes";
        EXPECT_EQ(body["messages"][0]["content"], cases[i].text);
    }
}

TEST(EnhanceText, ProviderDecidesUrlHeadersAndFormEvenWithAnEndpoint) {
    // Each provider's base address points at its own peer answering in that provider's reply
    // shape, so a request in the wrong form or to the wrong place cannot pass.
    Peer openai(CloudProvider::OpenAi);
    Peer groq(CloudProvider::OpenAi);
    Peer anthropic(CloudProvider::Anthropic);
    const ScopedEnv e1(OPENAI_BASE_URL_ENV, openai.server.url());
    const ScopedEnv e2(GROQ_BASE_URL_ENV, groq.server.url("/"));
    const ScopedEnv e3(ANTHROPIC_BASE_URL_ENV, anthropic.server.url("/base"));
    Peer openai_endpoint(CloudProvider::OpenAi);
    Peer anthropic_endpoint(CloudProvider::Anthropic);

    const struct {
        CloudProvider provider;
        Peer* peer;
        bool endpoint;
        std::string target;
    } cases[] = {
        {CloudProvider::OpenAi, &openai, false, "/v1/chat/completions"},
        {CloudProvider::Groq, &groq, false, "/openai/v1/chat/completions"},
        {CloudProvider::Anthropic, &anthropic, false, "/base/v1/messages"},
        {CloudProvider::Groq, &openai_endpoint, true, "/any/where"},
        {CloudProvider::Anthropic, &anthropic_endpoint, true, "/any/where"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        ProviderConfig config{.api_key = "key-9", .model = "m", .provider = c.provider};
        if (c.endpoint) config.endpoint = c.peer->server.url("/any/where");
        const auto result = enhance_text(config, "hola");
        ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
        EXPECT_EQ(*result, "Hola.");
        const auto r = c.peer->server.requests().back();
        EXPECT_EQ(r.target, c.target);
        const auto body = nlohmann::json::parse(r.body);
        if (c.provider == CloudProvider::Anthropic) {
            EXPECT_EQ(r.header("x-api-key"), "key-9");
            EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
            EXPECT_FALSE(r.header("Authorization").has_value());
            EXPECT_EQ(body["system"], kPrompt);
            EXPECT_TRUE(body.contains("max_tokens"));
        } else {
            EXPECT_EQ(r.header("Authorization"), "Bearer key-9");
            EXPECT_FALSE(r.header("x-api-key").has_value());
            EXPECT_FALSE(r.header("anthropic-version").has_value());
            EXPECT_EQ(body["messages"][0]["role"], "system");
            EXPECT_FALSE(body.contains("max_tokens"));
        }
    }
}

TEST(EnhanceText, ReplyTextIsPickedFromTheFirstElementOnlyByProvider) {
    const std::string no_text = "respuesta del proveedor sin campo de texto";
    const struct {
        CloudProvider provider;
        std::string reply;
        std::optional<std::string> text;  // none: the "no text" failure
    } cases[] = {
        {CloudProvider::OpenAi, kOpenAiReply, "Hola."},
        {CloudProvider::OpenAi, R"({"choices":[{"message":{"content":" \n\t "}}]})", ""},
        {CloudProvider::OpenAi, R"({"choices":[{"message":{"content":"uno"}},{"message":{"content":"dos"}}]})", "uno"},
        {CloudProvider::OpenAi, R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
        {CloudProvider::OpenAi, R"({"choices":[]})", std::nullopt},
        {CloudProvider::OpenAi, R"({"choices":{"message":{"content":"x"}}})", std::nullopt},
        {CloudProvider::OpenAi, R"({"choices":[{"content":"x"}]})", std::nullopt},
        {CloudProvider::OpenAi, R"({"choices":[{"message":"x"}]})", std::nullopt},
        {CloudProvider::OpenAi, R"({"choices":["x"]})", std::nullopt},
        {CloudProvider::OpenAi, R"({"choices":[{"message":{"content":["x"]}}]})", std::nullopt},
        {CloudProvider::OpenAi, kAnthropicReply, std::nullopt},
        {CloudProvider::Groq, R"([{"choices":[{"message":{"content":"x"}}]}])", std::nullopt},
        {CloudProvider::Anthropic, kAnthropicReply, "Hola."},
        {CloudProvider::Anthropic, R"({"content":[{"type":"text","text":"\u00a0"}]})", ""},
        {CloudProvider::Anthropic, R"({"content":[{"type":"thinking"},{"type":"text","text":"x"}]})", std::nullopt},
        {CloudProvider::Anthropic, R"({"content":[]})", std::nullopt},
        {CloudProvider::Anthropic, R"({"content":[{"text":null}]})", std::nullopt},
        {CloudProvider::Anthropic, R"({"content":[{"text":7}]})", std::nullopt},
        {CloudProvider::Anthropic, R"({"content":"x"})", std::nullopt},
        {CloudProvider::Anthropic, kOpenAiReply, std::nullopt},
        {CloudProvider::Anthropic, R"("x")", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        TestHttpServer server([&](const TestHttpServer::Request&) { return TestHttpServer::Response{.body = c.reply}; });
        const auto result = enhance_text(config_for(server, c.provider, "m"), "hola");
        if (c.text) {
            ASSERT_TRUE(result.has_value()) << core_error_display(result.error());
            EXPECT_EQ(*result, *c.text);
        } else {
            ASSERT_FALSE(result.has_value()) << *result;
            EXPECT_EQ(result.error(), CoreError::enhance(no_text));
        }
    }
}

}  // namespace
}  // namespace sonvar
