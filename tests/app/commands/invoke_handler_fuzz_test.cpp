// A seeded random loop over invoke_handler (run under the sanitizers): random command names near
// and far from the real ones, argument objects of every JSON kind with the real keys, huge
// strings, deep nesting and raw byte payloads. Every call must end in exactly one answer (or, for
// a name that is not ours, none) and every reply must be valid JSON. SONVAR_FUZZ_ITERATIONS and
// SONVAR_FUZZ_SEED change the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "core/download/model_download.h"
#include "tests/app/commands/commands_fixture.h"
#include "tests/fixtures/http_test_server.h"

namespace sonvar {
namespace {

using json = nlohmann::json;

constexpr std::array<std::string_view, 22> kCommands = {"get_settings",
                                                        "set_settings",
                                                        "set_hotkey",
                                                        "list_models",
                                                        "model_ready",
                                                        "model_downloaded",
                                                        "download_model",
                                                        "list_microphones",
                                                        "start_mic_test",
                                                        "stop_mic_test",
                                                        "request_mic_permission",
                                                        "accessibility_granted",
                                                        "open_accessibility_settings",
                                                        "has_api_key",
                                                        "set_api_key",
                                                        "delete_api_key",
                                                        "history_list",
                                                        "history_delete",
                                                        "history_clear",
                                                        "build_version",
                                                        "show_hud",
                                                        "hide_hud"};
constexpr std::array<std::string_view, 8> kKeys = {"settings", "hotkey", "modelId", "device",
                                                   "provider", "key",    "limit",   "id"};
constexpr std::array<std::string_view, 12> kWords = {
    "small-q8_0", "large-v3-turbo-q5_0", "tiny", "Paste", "Type",    "local", "cloud",
    "openai",     "Alt+Space",           "",     "null",  "model_id"};

class Fuzzer {
public:
    explicit Fuzzer(std::uint64_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    std::string bytes(std::size_t max_length) {
        std::string out(below(max_length + 1), '\0');
        for (auto& c : out) c = static_cast<char>(below(256));
        return out;
    }

    std::string name() {
        std::string n(kCommands[below(kCommands.size())]);
        switch (below(8)) {
            case 0: return bytes(30);
            case 1:
                n[below(n.size())] ^= 0x20;  // one letter in the other case
                return n;
            case 2: return n + static_cast<char>(below(128));
            case 3: return n.substr(0, below(n.size()));
            default: return n;
        }
    }

    std::string text() {
        switch (below(6)) {
            case 0: return bytes(40);
            case 1: return std::string(1 << (10 + below(11)), static_cast<char>('a' + below(26)));  // up to 1 MiB
            default: return std::string(kWords[below(kWords.size())]);
        }
    }

    json number() {
        static const std::vector<json> edges = {0,
                                                1,
                                                -1,
                                                4294967295U,
                                                4294967296ULL,
                                                std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max(),
                                                std::numeric_limits<std::uint64_t>::max(),
                                                1.5,
                                                -0.0,
                                                1e300,
                                                2.0};
        if (chance(0.5)) return edges[below(edges.size())];
        return static_cast<std::int64_t>(rng_());
    }

    json value(int depth) {
        switch (below(depth > 0 ? 8 : 5)) {
            case 0: return nullptr;
            case 1: return chance(0.5);
            case 2: return number();
            case 3:
            case 4: return text();
            case 5: return nested(below(3) == 0 ? 2000 : 1 + below(4));
            case 6: {
                json a = json::array();
                for (std::size_t i = below(12); i > 0; --i) a.push_back(value(depth - 1));
                return a;
            }
            default: return object(depth - 1);
        }
    }

    json object(int depth) {
        json o = json::object();
        for (const auto key : kKeys) {
            if (chance(0.4)) o[std::string(key)] = key == "settings" && chance(0.5) ? settings() : value(depth);
        }
        if (chance(0.3)) o[text().substr(0, 16)] = value(depth);
        return o;
    }

    // Close to a real record, with one member spoiled now and then.
    json settings() {
        json s = {{"model_id", std::string(kWords[below(3)])},
                  {"language", text()},
                  {"insert_mode", chance(0.8) ? "Paste" : "paste"},
                  {"history_enabled", chance(0.5)},
                  {"stt_mode", "local"},
                  {"launch_at_login", chance(0.5)},
                  {"mic_device", chance(0.5) ? json(nullptr) : json(text())},
                  {"hotkey", text()}};
        if (chance(0.3)) s[std::string(kWords[below(kWords.size())])] = value(2);
        if (chance(0.1)) s = json::array({"small-q8_0", "es", "Type", true});
        return s;
    }

    // [[[...]]] or {"a":{"a":...}}, built without recursion.
    json nested(std::size_t depth) {
        json v = chance(0.5) ? json(nullptr) : json(text());
        const bool arrays = chance(0.5);
        for (std::size_t i = 0; i < depth; ++i) {
            json outer = arrays ? json::array() : json::object();
            if (arrays) {
                outer.push_back(std::move(v));
            } else {
                outer["a"] = std::move(v);
            }
            v = std::move(outer);
        }
        return v;
    }

    InvokeArguments arguments() {
        switch (below(10)) {
            case 0: {
                const auto b = bytes(64);
                return std::vector<std::uint8_t>(b.begin(), b.end());
            }
            case 1: return value(2);
            default: return object(3);
        }
    }

private:
    std::mt19937_64 rng_;
};

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::strtoull(value, nullptr, 10) : fallback;
}

class InvokeHandlerFuzz : public test::CommandsTest {};

TEST_F(InvokeHandlerFuzz, RandomCallsAlwaysEndInOneAnswer) {
    // Nothing the calls start may reach outside: no opener on PATH, downloads to a closed port,
    // no sound server and no session bus (the binary's environment).
    test::TempDir empty_bin;
    test::ScopedEnv path("PATH", empty_bin.path().string());
    test::ScopedEnv base(MODEL_BASE_URL_ENV, fmt::format("http://127.0.0.1:{}/", testing::TestHttpServer::unused_port()));

    const auto seed = env_number("SONVAR_FUZZ_SEED", 20261216);
    const auto iterations = env_number("SONVAR_FUZZ_ITERATIONS", 3000);
    Fuzzer fuzz(seed);
    std::size_t handled = 0;
    std::size_t resolved = 0;
    for (std::uint64_t i = 0; i < iterations; ++i) {
        const std::string name = fuzz.name();
        const bool ours = std::find(kCommands.begin(), kCommands.end(), name) != kCommands.end();
        const auto result = call(name, fuzz.arguments());
        ASSERT_EQ(result.handled, ours) << "seed " << seed << " call " << i << ": " << name;
        if (!ours) {
            ASSERT_FALSE(result.answer.has_value()) << name;
            continue;
        }
        ++handled;
        ASSERT_TRUE(result.answer.has_value()) << "seed " << seed << " call " << i << ": " << name;
        if (result.ok()) {
            ++resolved;
            ASSERT_TRUE(json::accept(result.value())) << name << ": " << result.value().substr(0, 200);
        } else {
            ASSERT_FALSE(result.error().empty()) << name;
        }
    }
    std::printf("%zu of %llu calls handled, %zu resolved\n", handled, static_cast<unsigned long long>(iterations),
                resolved);
    EXPECT_GT(handled, iterations / 3);
    EXPECT_GT(resolved, iterations / 10);
}

}  // namespace
}  // namespace sonvar
