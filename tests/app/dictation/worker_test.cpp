// The dictation worker's outcomes, each with its sentence and log line. Real sound server (the
// recordings are the virtual microphone's silence), real keyring (keys live under the providers'
// real names, so these cases take LOCK provider_keys), loopback servers for the cloud services,
// the generated tiny Whisper model, and the insertion double.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/catalog/model_catalog.h"
#include "core/keychain/keychain.h"
#include "tests/app/dictation/controller_fixture.h"
#include "tests/fixtures/http_test_server.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/tiny_whisper_model.h"

namespace sonvar::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestHttpServer;

constexpr const char* kGenericModel = "No se pudo cargar el modelo de voz. Revisalo en Sonvar Voice → Ajustes.";
constexpr const char* kMissingModel = "Falta descargar el modelo de voz. Abrí Sonvar Voice → Ajustes y descargalo.";
constexpr const char* kCloudFailed = "Falló la transcripción en la nube. Revisá tu conexión y tu API key.";
constexpr const char* kNoKeystrokes =
    "No se pudieron enviar teclas a la app activa: se necesita una sesión X11 con XTEST. En Wayland, elegí una "
    "sesión Xorg.";
constexpr const char* kNotInserted = "No se pudo insertar el texto en la app activa.";

class WorkerTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        for (const char* provider : {"openai", "groq", "anthropic"}) {
            ASSERT_TRUE(remove_api_key(keyring_, provider).has_value());
        }
    }

    void set_key(const char* provider, const char* key) {
        ASSERT_TRUE(store_api_key(keyring_, provider, key).has_value());
    }

    // Holds the shortcut for `held` (running `while_held` first), releases it, and waits for the
    // dictation to end (idle or error).
    void dictate(std::chrono::milliseconds held = 700ms, const std::function<void()>& while_held = {}) {
        const std::size_t before = app_->timeline().size();
        press();
        if (while_held) while_held();
        std::this_thread::sleep_for(held);
        release();
        ASSERT_TRUE(app_->pump_until(
            [&](const std::vector<std::string>& t) {
                for (std::size_t i = before; i < t.size(); ++i) {
                    if (t[i] == "phase:idle" || t[i] == "phase:error") return !BUSY.load();
                }
                return false;
            },
            60s));
    }

    // The events of the last dictation, from its "recording".
    std::vector<std::string> last_dictation() {
        const auto t = app_->timeline();
        const auto start = std::find(t.rbegin(), t.rend(), "phase:recording");
        return {start.base() - 1, t.end()};
    }

    std::vector<HistoryEntry> history() {
        return state_->history.with(
            [](HistoryStore& store) { return history_recent(store, 100).value_or(std::vector<HistoryEntry>{}); });
    }

    void use_cloud(const std::string& provider) {
        change_settings([&](CoreSettings& s) {
            s.stt_mode = SttMode::Cloud;
            s.cloud_stt_provider = provider;
        });
    }

    std::unique_ptr<TestHttpServer> answering(std::string body, int status = 200) {
        return std::make_unique<TestHttpServer>([body = std::move(body), status](const TestHttpServer::Request&) {
            return TestHttpServer::Response{.status = status, .body = body};
        });
    }

    std::filesystem::path model_file(const char* id) { return model_path(dir_.path(), id); }
    void install_tiny_model(const char* id) {
        std::filesystem::create_directories(model_file(id).parent_path());
        ASSERT_TRUE(write_tiny_whisper_model(model_file(id).string()).has_value());
    }
};

TEST_F(WorkerTest, CloudDictationIsStoredThenPastedOnTheMainThread) {
    auto openai = answering(R"({"text":"  hola mundo\n"})");
    ScopedEnv base("SONVAR_OPENAI_BASE_URL", openai->url());
    set_key("openai", "sk-test");
    use_cloud("openai");
    dictate();
    EXPECT_THAT(last_dictation(), ElementsAre("phase:recording", "phase:transcribing", "phase:inserting", "phase:idle"));
    const auto rows = history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "hola mundo");
    EXPECT_EQ(rows[0].engine, "cloud-stt/whisper-1");
    EXPECT_GE(rows[0].audio_secs, 0.4F);
    EXPECT_THAT(insert_platform_.journal, ::testing::Contains("write_text hola mundo"));
    const auto request = openai->requests().at(0);
    EXPECT_EQ(request.target, "/v1/audio/transcriptions");
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
    EXPECT_THAT(request.body, HasSubstr("whisper-1"));
}

TEST_F(WorkerTest, AnUnknownProviderGoesToOpenAiWithItsOwnKey) {
    auto openai = answering(R"({"text":"hola"})");
    ScopedEnv base("SONVAR_OPENAI_BASE_URL", openai->url());
    set_key("anthropic", "sk-ant");
    use_cloud("anthropic");
    dictate();
    ASSERT_EQ(openai->request_count(), 1u);
    EXPECT_EQ(openai->requests()[0].header("Authorization"), "Bearer sk-ant");
    EXPECT_EQ(history().at(0).engine, "cloud-stt/whisper-1");
}

// Keys are looked up from the press on, but the settings at the release decide: a provider
// chosen while the user speaks gets its own key.
TEST_F(WorkerTest, AProviderChosenWhileSpeakingGoesWithItsOwnKey) {
    auto openai = answering(R"({"text":"no"})");
    auto groq = answering(R"({"text":"sí"})");
    ScopedEnv openai_base("SONVAR_OPENAI_BASE_URL", openai->url());
    ScopedEnv groq_base("SONVAR_GROQ_BASE_URL", groq->url());
    set_key("openai", "sk-openai");
    set_key("groq", "gsk-groq");
    use_cloud("openai");
    dictate(700ms, [&] { use_cloud("groq"); });
    EXPECT_EQ(openai->request_count(), 0u);
    ASSERT_EQ(groq->request_count(), 1u);
    EXPECT_EQ(groq->requests()[0].header("Authorization"), "Bearer gsk-groq");
    EXPECT_THAT(insert_platform_.journal, ::testing::Contains("write_text sí"));
}

TEST_F(WorkerTest, TypeModeTypesTheText) {
    auto groq = answering(R"({"text":"escrito"})");
    ScopedEnv base("SONVAR_GROQ_BASE_URL", groq->url());
    set_key("groq", "gsk");
    use_cloud("groq");
    change_settings([](CoreSettings& s) { s.insert_mode = InsertMode::Type; });
    dictate();
    EXPECT_EQ(groq->requests().at(0).target, "/openai/v1/audio/transcriptions");
    EXPECT_THAT(insert_platform_.journal, ::testing::Contains("type escrito"));
    EXPECT_EQ(history().at(0).engine, "cloud-stt/whisper-large-v3-turbo");
}

TEST_F(WorkerTest, FailuresGiveTheirSentenceAndLogLine) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string sentence;
        std::string log_line;
    };
    auto failing_cloud = answering("quota", 429);
    const Case cases[] = {
        {"unknown_model", [this] { change_settings([](CoreSettings& s) { s.model_id = "tiny"; }); }, kGenericModel,
         "ERROR sonvar_voice_lib::state: modelo: modelo desconocido: tiny"},
        {"model_not_downloaded", [this] { change_settings([](CoreSettings& s) { s.model_id = "small-q8_0"; }); },
         kMissingModel, "ERROR sonvar_voice_lib::state: modelo: modelo no descargado: "},
        {"cloud_key_missing", [this] { use_cloud("groq"); },
         "El motor en la nube necesita una API key de groq. Configurala en Sonvar Voice → Ajustes.",
         "ERROR sonvar_voice_lib::state: dictado: El motor en la nube"},
        {"cloud_failure",
         [&] {
             ::setenv("SONVAR_OPENAI_BASE_URL", failing_cloud->url().c_str(), 1);
             set_key("openai", "sk");
             use_cloud("openai");
         },
         kCloudFailed,
         "ERROR sonvar_voice_lib::state: STT cloud: error de transcripción: HTTP 429 Too Many Requests: quota"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        change_settings([](CoreSettings& s) { s = core_settings_default(); });
        c.arrange();
        dictate();
        EXPECT_THAT(last_dictation(),
                    ElementsAre("phase:recording", "phase:transcribing", "phase_error:" + c.sentence, "phase:error"));
        EXPECT_THAT(log_text(), HasSubstr(c.log_line));
        EXPECT_TRUE(history().empty());
    }
    ::unsetenv("SONVAR_OPENAI_BASE_URL");
}

TEST_F(WorkerTest, AModelThatDoesNotLoadIsSetAsideThenReportedMissing) {
    change_settings([](CoreSettings& s) { s.model_id = "small-q8_0"; });
    std::filesystem::create_directories(model_file("small-q8_0").parent_path());
    std::ofstream(model_file("small-q8_0")) << "not a model";
    dictate();
    EXPECT_EQ(last_dictation().at(2), std::string("phase_error:") + kGenericModel);
    EXPECT_THAT(
        log_text(),
        HasSubstr("modelo: error de modelo: no se pudo cargar el modelo: Failed to create a new whisper context."));
    EXPECT_FALSE(std::filesystem::exists(model_file("small-q8_0")));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "models/ggml-small-q8_0.bin.corrupto"));

    ASSERT_TRUE(wait_for("phase:idle"));  // the error reset
    dictate();
    EXPECT_EQ(last_dictation().at(2), std::string("phase_error:") + kMissingModel);
}

TEST_F(WorkerTest, TheLocalModelIsLoadedOnceAndKeptForTheNextDictation) {
    install_tiny_model("small-q8_0");
    change_settings([](CoreSettings& s) { s.model_id = "small-q8_0"; });
    dictate();
    const auto first = state_->engine_cache.with(
        [](std::optional<WhisperEngine>& e) { return e ? e->context.get() : nullptr; });
    ASSERT_NE(first, nullptr) << app_->timeline().back();
    app_->pump_for(500ms);
    dictate();
    const auto second = state_->engine_cache.with(
        [](std::optional<WhisperEngine>& e) { return e ? e->context.get() : nullptr; });
    EXPECT_EQ(first, second) << "the cached engine is used again";

    // Another model id loads its own file and replaces the cached engine.
    install_tiny_model("large-v3-turbo-q8_0");
    change_settings([](CoreSettings& s) { s.model_id = "large-v3-turbo-q8_0"; });
    app_->pump_for(500ms);
    dictate();
    state_->engine_cache.with([](std::optional<WhisperEngine>& e) {
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->model_id, "large-v3-turbo-q8_0");
    });
}

TEST_F(WorkerTest, EnhancementFailureFallsBackToTheRawText) {
    auto openai = std::make_unique<TestHttpServer>([](const TestHttpServer::Request& r) {
        if (r.target == "/v1/audio/transcriptions") return TestHttpServer::Response{.body = R"({"text":"hola mundo"})"};
        return TestHttpServer::Response{.status = 500, .body = "boom"};
    });
    ScopedEnv base("SONVAR_OPENAI_BASE_URL", openai->url());
    set_key("openai", "sk");
    use_cloud("openai");
    change_settings([](CoreSettings& s) { s.enhance_enabled = true; });
    dictate();
    EXPECT_THAT(last_dictation(), ElementsAre("phase:recording", "phase:transcribing", "phase:enhancing",
                                              "phase:inserting", "phase:idle"));
    EXPECT_THAT(log_text(), HasSubstr("WARN sonvar_voice_lib::state: mejora IA falló, uso texto crudo: error de mejora "
                                      "con IA: HTTP 500 Internal Server Error: boom"));
    EXPECT_EQ(history().at(0).text, "hola mundo");
    EXPECT_THAT(insert_platform_.journal, ::testing::Contains("write_text hola mundo"));
    EXPECT_EQ(openai->requests().at(1).target, "/v1/chat/completions");
}

TEST_F(WorkerTest, EnhancementUsesTheCleanedTextAndIsSkippedSilentlyWithoutAKey) {
    auto openai = answering(R"({"text":"hola mundo"})");
    auto anthropic = answering(R"({"content":[{"type":"text","text":"Hola, mundo."}]})");
    ScopedEnv base("SONVAR_OPENAI_BASE_URL", openai->url());
    ScopedEnv claude("SONVAR_ANTHROPIC_BASE_URL", anthropic->url());
    set_key("openai", "sk");
    use_cloud("openai");
    change_settings([](CoreSettings& s) {
        s.enhance_enabled = true;
        s.enhance_provider = "anthropic";
    });
    dictate();  // no anthropic key yet: raw text, no enhancing phase, no log line
    EXPECT_THAT(last_dictation(), ElementsAre("phase:recording", "phase:transcribing", "phase:inserting", "phase:idle"));
    EXPECT_EQ(anthropic->request_count(), 0u);
    EXPECT_THAT(log_text(), Not(HasSubstr("mejora")));

    set_key("anthropic", "sk-ant");
    dictate();
    EXPECT_THAT(last_dictation(), ElementsAre("phase:recording", "phase:transcribing", "phase:enhancing",
                                              "phase:inserting", "phase:idle"));
    EXPECT_EQ(history().at(0).text, "Hola, mundo.");
    EXPECT_EQ(anthropic->requests().at(0).header("x-api-key"), "sk-ant");
    EXPECT_THAT(anthropic->requests().at(0).body, HasSubstr("claude-haiku-4-5-20251001"));
}

TEST_F(WorkerTest, InsertionFailuresKeepTheRowAndPickTheirSentence) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string sentence;
        std::string log_part;
    };
    const Case cases[] = {
        {"no_keystroke_permission", [this] { insert_platform_.failures["create"] = "la pantalla no tiene XTEST"; },
         kNoKeystrokes,
         "inserción: error de inserción de texto: sin permiso de Accesibilidad: la pantalla no tiene XTEST"},
        {"no_clipboard", [this] { insert_platform_.failures["open"] = "sin pantalla"; }, kNotInserted,
         "inserción: error de inserción de texto: sin acceso al portapapeles: sin pantalla"},
        {"post_refused", [this] { app_->set_posts(RecordingApp::Posts::Refuse); }, kNotInserted,
         "inserción: error de inserción de texto: no se pudo agendar la inserción: el bucle principal está cerrado"},
        {"task_dropped_unrun", [this] { app_->set_posts(RecordingApp::Posts::Drop); }, kNotInserted,
         "inserción: error de inserción de texto: el hilo principal no respondió a la inserción"},
    };
    auto openai = answering(R"({"text":"hola"})");
    ScopedEnv base("SONVAR_OPENAI_BASE_URL", openai->url());
    set_key("openai", "sk");
    use_cloud("openai");
    std::size_t rows = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insert_platform_.failures.clear();
        app_->set_posts(RecordingApp::Posts::Run);
        c.arrange();
        dictate();
        EXPECT_THAT(last_dictation(), ElementsAre("phase:recording", "phase:transcribing", "phase:inserting",
                                                  "phase_error:" + c.sentence, "phase:error"));
        EXPECT_THAT(log_text(), HasSubstr("ERROR sonvar_voice_lib::state: " + c.log_part));
        EXPECT_EQ(history().size(), ++rows) << "the row is written before the insertion";
        EXPECT_FALSE(BUSY.load());
    }
}

}  // namespace
}  // namespace sonvar::test
