// The failures both cloud operations share (speech-to-text and text enhancement), as one table
// run against a real loopback server for each operation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/enhance/enhance.h"
#include "core/stt/cloud.h"
#include "core/utf8.h"
#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::TestHttpServer;

enum class Operation { Stt, EnhanceOpenAi, EnhanceAnthropic };

struct ErrorCase {
    std::string name;
    TestHttpServer::Response response;
    // For the reply-shape rows the shape that each operation reads differs: they carry a body per
    // operation and expect that operation's "no text" message instead.
    Matcher<const std::string&> message = Eq("");
    std::optional<std::string> stt_body;
    std::optional<std::string> enhance_body;
    std::string api_key = "sk-test";
    // A short key is also an everyday word: it may stay where it is part of another word.
    bool short_key = false;
    std::string endpoint_path = "/call";  // "!refused" / "!bad-url": no server behind it
    bool nothing_sent = false;
};

const std::string kNoTextStt = "respuesta del proveedor sin campo 'text'";
const std::string kNoTextEnhance = "respuesta del proveedor sin campo de texto";

// 2 GiB of holes: a server's huge reply that costs the test no disk.
const std::string& huge_body_file() {
    static const test::TempDir dir;
    static const std::string path = [] {
        const auto p = dir / "huge.bin";
        std::ofstream(p, std::ios::binary).flush();
        std::filesystem::resize_file(p, std::uint64_t{2} << 30U);
        return p.string();
    }();
    return path;
}

std::vector<ErrorCase> cases() {
    return {
        {.name = "Status401WithBody",
         .response = {.status = 401, .body = "Incorrect API key provided"},
         .message = Eq("HTTP 401 Unauthorized: Incorrect API key provided")},
        {.name = "Status429",
         .response = {.status = 429, .body = R"({"error":"slow down"})"},
         .message = Eq(R"(HTTP 429 Too Many Requests: {"error":"slow down"})")},
        {.name = "StatusWithoutStandardPhrase",
         .response = {.status = 599, .reason = "Whatever", .body = "x"},
         .message = Eq("HTTP 599 <unknown status code>: x")},
        {.name = "Status500WithInvalidUtf8Body",
         .response = {.status = 500,
                      .body = "a\xff"
                              "b"},
         .message = Eq("HTTP 500 Internal Server Error: a\xEF\xBF\xBD"
                       "b")},
        {.name = "Status401WithUnreadableBody",
         .response = {.status = 401, .body = "this body is cut off", .cut_after = 4},
         .message = Eq("HTTP 401 Unauthorized: ")},
        {.name = "Status302WithoutLocationIsNoSuccess",
         .response = {.status = 302, .body = "moved"},
         .message = Eq("HTTP 302 Found: moved")},
        // A redirect would carry the key to another host: it is reported, not followed.
        {.name = "Status302WithLocationIsNotFollowed",
         .response = {.status = 302, .headers = {{"Location", "http://127.0.0.1:9/elsewhere"}}, .body = "moved"},
         .message = Eq("HTTP 302 Found: moved")},
        // A server that echoes the key back: the message, which goes to the log, never holds it.
        {.name = "Status401EchoingTheKey",
         .response = {.status = 401,
                      .body = "Incorrect API key provided: sk-echo-0123456789abcdef (sk-echo-0123456789abcdef)"},
         .message = Eq("HTTP 401 Unauthorized: Incorrect API key provided: [clave oculta] ([clave oculta])"),
         .api_key = "sk-echo-0123456789abcdef"},
        {.name = "Status500WithTheKeyAcrossTheKeptLength",
         .response = {.status = 500, .body = std::string(4090, 'x') + "sk-echo-0123456789abcdef" + "zz"},
         .message = Eq("HTTP 500 Internal Server Error: " + std::string(4090, 'x') + "[clave…"),
         .api_key = "sk-echo-0123456789abcdef"},
        {.name = "Status200WithTheKeyInBrokenJson",
         .response = {.status = 200, .body = R"({"error":"sk-echo-0123456789abcdef)"},
         .message = AllOf(StartsWith("JSON inválido: "), Not(HasSubstr("sk-echo"))),
         .api_key = "sk-echo-0123456789abcdef"},
        // Short keys, as local OpenAI-compatible servers take them: hidden where they stand alone,
        // never inside words or our own status text, and the text put in their place stays whole.
        {.name = "ShortKeyInsideWordsAndStatusText",
         .response = {.status = 599, .reason = "Whatever", .body = "bad key"},
         .message = Eq("HTTP 599 <unknown status code>: bad key"),
         .api_key = "k",
         .short_key = true},
        {.name = "ShortKeyStandingAlone",
         .response = {.status = 401, .body = "Incorrect API key provided: k."},
         .message = Eq("HTTP 401 Unauthorized: Incorrect API key provided: [clave oculta]."),
         .api_key = "k",
         .short_key = true},
        {.name = "ShortKeyIsNeverHiddenAgainInItsReplacement",
         .response = {.status = 500, .body = "max tokens exceeded: e e"},
         .message = Eq("HTTP 500 Internal Server Error: max tokens exceeded: [clave oculta] [clave oculta]"),
         .api_key = "e",
         .short_key = true},
        {.name = "ShortKeyThatIsAWordOfTheReplacement",
         .response = {.status = 401, .body = "clave"},
         .message = Eq("HTTP 401 Unauthorized: [clave oculta]"),
         .api_key = "clave",
         .short_key = true},
        {.name = "ShortKeyInAJsonEcho",
         .response = {.status = 401, .body = R"({"error":{"message":"bad x-api-key","key":"x"}})"},
         .message = Eq(R"(HTTP 401 Unauthorized: {"error":{"message":"bad x-api-key","key":"[clave oculta]"}})"),
         .api_key = "x",
         .short_key = true},
        {.name = "ShortKeyInAUrlEcho",
         .response = {.status = 404, .body = "no route /v1/none-such?key=none&model=nonexistent"},
         .message = Eq("HTTP 404 Not Found: no route /v1/none-such?key=[clave oculta]&model=nonexistent"),
         .api_key = "none",
         .short_key = true},
        {.name = "ShortKeyInBrokenJson",
         .response = {.status = 200, .body = R"({"a": x})"},
         .message = AllOf(StartsWith("JSON inválido: "), HasSubstr("syntax error"), HasSubstr("[clave oculta]'")),
         .api_key = "x",
         .short_key = true},
        {.name = "RealKeyInAUrlEchoAndGluedToAWord",
         .response = {.status = 400,
                      .body = "GET /v1/models?key=gsk_0123456789abcdefABCDEF&x=1 (keygsk_0123456789abcdefABCDEF)"},
         .message = Eq("HTTP 400 Bad Request: GET /v1/models?key=[clave oculta]&x=1 (key[clave oculta])"),
         .api_key = "gsk_0123456789abcdefABCDEF"},
        {.name = "Status200WithPlainText",
         .response = {.status = 200, .body = "hola mundo"},
         .message = AllOf(StartsWith("JSON inválido: "), HasSubstr("line 1, column 1"))},
        {.name = "Status200WithEmptyBody",
         .response = {.status = 200, .body = ""},
         .message = AllOf(StartsWith("JSON inválido: "), SizeIs(::testing::Gt(16)))},
        {.name = "Status200WithInvalidUtf8InJson",
         .response = {.status = 200, .body = "{\"text\":\"a\xff\"}"},
         .message = AllOf(StartsWith("JSON inválido: "), SizeIs(::testing::Gt(16)))},
        {.name = "Status200WithUnreadableBody",
         .response = {.status = 200, .body = R"({"text":"hola"})", .cut_after = 5},
         .message = AllOf(StartsWith("JSON inválido: "), SizeIs(::testing::Gt(16)))},
        {.name = "Status200WithNulThenJunk",
         .response = {.status = 200, .body = std::string("{\"text\":\"a\"}\0junk", 17)},
         .message = Eq("JSON inválido: trailing characters at byte 12")},
        {.name = "Status200WithAnnouncedHugeBody",
         .response = {.status = 200, .file_path = huge_body_file()},
         .message = Eq("JSON inválido: no se pudo leer el cuerpo: la respuesta supera 8388608 bytes")},
        {.name = "Status200WithHugeBodyOfNoAnnouncedLength",
         .response = {.status = 200, .file_path = huge_body_file(), .send_content_length = false},
         .message = Eq("JSON inválido: no se pudo leer el cuerpo: la respuesta supera 8388608 bytes")},
        {.name = "Status500WithHugeBody",
         .response = {.status = 500, .file_path = huge_body_file(), .body_length = std::uint64_t{1} << 30U},
         .message = Eq("HTTP 500 Internal Server Error: " + std::string(4096, '\0') + "…")},
        {.name = "Status500WithBodyOfExactlyTheKeptLength",
         .response = {.status = 500, .body = std::string(4096, 'x')},
         .message = Eq("HTTP 500 Internal Server Error: " + std::string(4096, 'x'))},
        {.name = "TextNull",
         .response = {.status = 200},
         .stt_body = R"({"text":null})",
         .enhance_body = R"({"choices":[{"message":{"content":null}}],"content":[{"text":null}]})"},
        {.name = "TextMissing",
         .response = {.status = 200},
         .stt_body = R"({"transcript":"hola"})",
         .enhance_body = R"({"text":"hola"})"},
        {.name = "TopLevelArray",
         .response = {.status = 200},
         .stt_body = R"([{"text":"hola"}])",
         .enhance_body = R"([{"choices":[{"message":{"content":"x"}}],"content":[{"text":"x"}]}])"},
        {.name = "TimeoutBeforeTheResponse",
         .response = {.status = 200, .body = R"({"text":"tarde"})", .delay_before_response = 5s},
         .message = AllOf(StartsWith("fallo de red: "), HasSubstr("timed out"))},
        {.name = "TimeoutWhileReadingTheBody",
         .response = {.status = 200, .body = R"({"text":"tarde"})", .cut_after = 3, .stall_after_cut = 5s},
         .message = AllOf(StartsWith("JSON inválido: "), HasSubstr("timed out"))},
        {.name = "ConnectionRefused",
         .response = {},
         .message = AllOf(StartsWith("fallo de red: "), SizeIs(::testing::Gt(14))),
         .endpoint_path = "!refused"},
        {.name = "EndpointThatIsNoUrl",
         .response = {},
         .message = AllOf(StartsWith("fallo de red: "), SizeIs(::testing::Gt(14))),
         .endpoint_path = "!bad-url",
         .nothing_sent = true},
        {.name = "KeyWithLineFeed",
         .response = {.status = 200, .body = R"({"text":"x"})"},
         .message = AllOf(StartsWith("fallo de red: "), SizeIs(::testing::Gt(14))),
         .api_key = "sk-abc\nX-Injected: 1",
         .nothing_sent = true},
        {.name = "KeyWithDelete",
         .response = {.status = 200, .body = R"({"text":"x"})"},
         .message = AllOf(StartsWith("fallo de red: "), SizeIs(::testing::Gt(14))),
         .api_key = "sk-abc\x7f",
         .nothing_sent = true},
    };
}

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(Operation op, std::ostream* os) {
    *os << (op == Operation::Stt ? "Stt" : op == Operation::EnhanceOpenAi ? "EnhanceOpenAi" : "EnhanceAnthropic");
}

class CloudCallErrors : public ::testing::TestWithParam<std::tuple<Operation, ErrorCase>> {};

TEST_P(CloudCallErrors, FailWithTheOperationsKindAndMessage) {
    const auto& [operation, c] = GetParam();
    const bool stt = operation == Operation::Stt;
    TestHttpServer server([&](const TestHttpServer::Request&) {
        TestHttpServer::Response response = c.response;
        if (const auto& shaped = stt ? c.stt_body : c.enhance_body) response.body = *shaped;
        return response;
    });
    std::string endpoint = server.url(c.endpoint_path);
    if (c.endpoint_path == "!refused")
        endpoint = "http://127.0.0.1:" + std::to_string(TestHttpServer::unused_port()) + "/call";
    if (c.endpoint_path == "!bad-url") endpoint = "http://[::1/call";
    const ProviderConfig config{
        .api_key = c.api_key,
        .model = "m",
        .endpoint = endpoint,
        .provider = operation == Operation::EnhanceAnthropic ? CloudProvider::Anthropic : CloudProvider::OpenAi,
    };
    // Short time-outs stand in for the shared client's 120 s; everything else is the real path.
    const auto client = HttpClient::create({.connect_timeout = 2s, .request_timeout = 700ms});
    ASSERT_TRUE(client.has_value());

    CoreResult<std::string> result = std::string();
    if (stt) {
        const auto t = transcribe_cloud(*client, config, AudioClip{.samples = {0.25F, -0.25F}, .sample_rate = 16000},
                                        "es");
        result = t ? CoreResult<std::string>(t->text) : std::unexpected(t.error());
    } else {
        result = enhance_text(*client, config, "hola");
    }
    ASSERT_FALSE(result.has_value()) << "succeeded with " << *result;
    // Messages reach logs and the pages: they must stay valid UTF-8 whatever the peer sent, and
    // never hold the key.
    EXPECT_TRUE(is_valid_utf8(result.error().message()));
    if (!c.short_key) {
        EXPECT_THAT(result.error().message(), Not(HasSubstr(c.api_key)));
    }
    EXPECT_EQ(result.error().kind(), stt ? CoreErrorKind::Stt : CoreErrorKind::Enhance);
    if (c.stt_body) {
        EXPECT_EQ(result.error().message(), stt ? kNoTextStt : kNoTextEnhance);
    } else {
        EXPECT_THAT(result.error().message(), c.message);
    }
    const std::string prefix = stt ? "error de transcripción: " : "error de mejora con IA: ";
    EXPECT_EQ(core_error_display(result.error()), prefix + result.error().message());
    if (c.nothing_sent) {
        EXPECT_EQ(server.request_count(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CloudCallErrors,
                         ::testing::Combine(::testing::Values(Operation::Stt, Operation::EnhanceOpenAi,
                                                              Operation::EnhanceAnthropic),
                                            ::testing::ValuesIn(cases())),
                         [](const auto& param_info) {
                             return ::testing::PrintToString(std::get<0>(param_info.param)) + "_" +
                                    std::get<1>(param_info.param).name;
                         });

}  // namespace
}  // namespace sonvar
