#include "app/dictation/worker.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/catalog/model_catalog.h"
#include "app/dictation/one_shot.h"
#include "app/dictation/phases.h"
#include "app/shell/app_services.h"
#include "app/state/app_state.h"
#include "core/audio/capture.h"
#include "core/audio/resample.h"
#include "core/enhance/enhance.h"
#include "core/history/history_store.h"
#include "core/insert/inserter.h"
#include "core/keychain/keychain.h"
#include "core/log.h"
#include "core/stt/cloud.h"
#include "core/stt/local.h"

namespace sonvar {

namespace {

// A recording whose stream failed (the sound server went away) holds only what came before.
// Our own sentences stay short enough for the HUD to show them whole.
constexpr const char* CUT_AFTER_INSERT_SENTENCE =
    "Se cortó el dictado: se perdió el audio del sistema. Se insertó lo grabado hasta ahí; revisá el texto y dictá "
    "de nuevo lo que falte.";
constexpr const char* CUT_WITH_NOTHING_SENTENCE =
    "Se cortó el dictado: se perdió el audio del sistema antes de grabar algo. Volvé a intentarlo.";

struct ProviderChoice {
    CloudProvider provider;
    std::string_view model;
};

ProviderChoice cloud_stt_choice(std::string_view setting) {
    if (setting == "groq") return {CloudProvider::Groq, "whisper-large-v3-turbo"};
    return {CloudProvider::OpenAi, "whisper-1"};
}

ProviderChoice enhance_choice(std::string_view setting) {
    if (setting == "anthropic") return {CloudProvider::Anthropic, "claude-haiku-4-5-20251001"};
    if (setting == "groq") return {CloudProvider::Groq, "llama-3.3-70b-versatile"};
    return {CloudProvider::OpenAi, "gpt-4o-mini"};
}

std::int64_t now_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

using KeyLookupResult = CoreResult<std::optional<std::string>>;

// A key lookup started before the key is needed, on a thread of its own: a Secret Service round
// trip costs milliseconds that would otherwise be added to every cloud dictation. The thread is
// joined when the lookup is dropped (std::async's future waits), so none outlives the worker.
struct EarlyKeyLookup {
    std::string provider;
    std::future<KeyLookupResult> result;
};

std::optional<EarlyKeyLookup> start_key_lookup(const AppHandlePtr& app, std::string provider) {
    try {
        // The lookup holds the app: a prefetch may outlive the recording that started it.
        auto result = std::async(std::launch::async,
                                 [app, provider] { return get_api_key(app->services().keyring, provider); });
        return EarlyKeyLookup{.provider = std::move(provider), .result = std::move(result)};
    } catch (const std::system_error&) {
        return std::nullopt;  // looked up when needed instead
    }
}

// The keys this dictation will need, by the settings as they are now, looked up while the
// capture stops. The settings copy taken later decides; a lookup for another provider is unused.
struct EarlyKeys {
    std::optional<EarlyKeyLookup> cloud_stt;
    std::optional<EarlyKeyLookup> enhance;
};

EarlyKeys start_key_lookups(const AppHandlePtr& app) {
    struct Needed {
        std::optional<std::string> cloud_stt;
        std::optional<std::string> enhance;
    };
    Needed needed = app->state().settings.with([](const CoreSettings& s) {
        return Needed{.cloud_stt = s.stt_mode == SttMode::Cloud ? std::optional(s.cloud_stt_provider) : std::nullopt,
                      .enhance = s.enhance_enabled ? std::optional(s.enhance_provider) : std::nullopt};
    });
    EarlyKeys keys;
    if (needed.cloud_stt) keys.cloud_stt = start_key_lookup(app, std::move(*needed.cloud_stt));
    if (needed.enhance) keys.enhance = start_key_lookup(app, std::move(*needed.enhance));
    return keys;
}

// Keys looked up from the start of a recording, for the dictation that follows it. A lookup's
// future waits for its thread when dropped, so the main thread never drops one: a leftover
// (whose dictation never reached the worker) is dropped on a thread of its own.
struct PrefetchedKeys {
    std::uint64_t dictation = 0;
    EarlyKeys keys;
};
std::mutex g_prefetch_mutex;
std::optional<PrefetchedKeys> g_prefetched;  // guarded by g_prefetch_mutex

std::optional<PrefetchedKeys> take_prefetched_keys() {
    const std::lock_guard lock(g_prefetch_mutex);
    return std::exchange(g_prefetched, std::nullopt);
}

// The key stored for a provider, or none when there is none or the keyring failed: from the
// early lookup when it asked for this provider, otherwise looked up now.
std::optional<std::string> stored_key(const AppHandlePtr& app, std::string_view provider,
                                      std::optional<EarlyKeyLookup>& early) {
    KeyLookupResult key = early && early->provider == provider ? early->result.get()
                                                               : get_api_key(app->services().keyring, provider);
    early.reset();
    if (!key) return std::nullopt;
    return std::move(*key);
}

// Clears BUSY however the worker is left.
struct BusyGuard {
    BusyGuard() = default;
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;
    ~BusyGuard() { BUSY.exchange(false); }
};

// Local engine: loads the model if the cache does not hold it, then transcribes under the cache
// lock. Reports every failure itself; returns none then.
std::optional<Transcript> transcribe_with_local_model(const AppHandlePtr& app, const AudioClip& clip,
                                                      const std::string& language) {
    AppState& state = app->state();
    const std::string model_id = state.settings.with([](const CoreSettings& s) { return s.model_id; });

    std::optional<std::string> model_message;
    if (find_model(model_id) == nullptr) {
        model_message = fmt::format("modelo desconocido: {}", model_id);
    } else {
        model_message = state.engine_cache.with([&](std::optional<WhisperEngine>& cache) -> std::optional<std::string> {
            if (cache && cache->model_id == model_id) return std::nullopt;
            const std::filesystem::path path = model_path(state.data_dir, model_id);
            std::error_code status_error;
            (void)std::filesystem::status(path, status_error);
            if (status_error) return fmt::format("modelo no descargado: {}", path.string());
            auto engine = load_whisper_model(path.string(), model_id);
            if (!engine) {
                // A broken file is set aside so the next dictation says it is missing instead of
                // failing on it again.
                std::filesystem::path aside = path;
                aside.replace_extension("bin.corrupto");
                std::error_code ignored;
                std::filesystem::rename(path, aside, ignored);
                return core_error_display(engine.error());
            }
            cache = std::move(*engine);
            return std::nullopt;
        });
    }
    if (model_message) {
        log_error(STATE_LOG_TARGET, "modelo: {}", *model_message);
        if (model_message->find("no descargado") != std::string::npos) {
            report_error(app, "Falta descargar el modelo de voz. Abrí Sonvar Voice → Ajustes y descargalo.");
        } else {
            report_error(app, "No se pudo cargar el modelo de voz. Revisalo en Sonvar Voice → Ajustes.");
        }
        return std::nullopt;
    }

    return state.engine_cache.with([&](std::optional<WhisperEngine>& cache) -> std::optional<Transcript> {
        if (!cache) {
            report_error(app, "No se pudo cargar el modelo de voz.");
            return std::nullopt;
        }
        auto transcript = transcribe_local(*cache, clip, language);
        if (!transcript) {
            report_transcription_error(app, transcript.error());
            return std::nullopt;
        }
        return std::move(*transcript);
    });
}

std::optional<Transcript> transcribe_with_cloud(const AppHandlePtr& app, const AudioClip& clip,
                                                const CoreSettings& settings, EarlyKeys& early) {
    const ProviderChoice choice = cloud_stt_choice(settings.cloud_stt_provider);
    auto key = stored_key(app, settings.cloud_stt_provider, early.cloud_stt);
    if (!key) {
        report_error(app, fmt::format("El motor en la nube necesita una API key de {}. Configurala en Sonvar Voice → "
                                      "Ajustes.",
                                      settings.cloud_stt_provider));
        return std::nullopt;
    }
    const ProviderConfig config{.api_key = std::move(*key),
                                .model = std::string(choice.model),
                                .endpoint = std::nullopt,
                                .provider = choice.provider};
    auto transcript = transcribe_cloud(config, clip, settings.language);
    if (!transcript) {
        log_error(STATE_LOG_TARGET, "STT cloud: {}", core_error_display(transcript.error()));
        report_error(app, "Falló la transcripción en la nube. Revisá tu conexión y tu API key.");
        return std::nullopt;
    }
    return std::move(*transcript);
}

std::string final_text(const AppHandlePtr& app, const CoreSettings& settings, const Transcript& transcript,
                       EarlyKeys& early) {
    if (!settings.enhance_enabled) return transcript.text;
    const ProviderChoice choice = enhance_choice(settings.enhance_provider);
    auto key = stored_key(app, settings.enhance_provider, early.enhance);
    if (!key) return transcript.text;
    const ProviderConfig config{.api_key = std::move(*key),
                                .model = std::string(choice.model),
                                .endpoint = std::nullopt,
                                .provider = choice.provider};
    set_phase(app, Phase::Enhancing);
    auto enhanced = enhance_text(config, transcript.text);
    if (!enhanced) return enhancement_fallback(transcript.text, enhanced.error());
    return std::move(*enhanced);
}

// Hands the text to the main thread and waits for its answer, with no time limit.
CoreResult<void> insert_via_main_thread(const AppHandlePtr& app, const std::string& text, InsertMode mode) {
    auto [reply, answer] = OneShot<CoreResult<void>>::make();
    auto posted = app->post_to_main([app, text, mode, sender = std::move(reply)]() mutable {
        sender.send(insert_on_main_thread(*app, text, mode));
    });
    if (!posted) {
        return std::unexpected(CoreError::insert(fmt::format("no se pudo agendar la inserción: {}", posted.error())));
    }
    auto result = answer.wait();
    if (!result) {
        return std::unexpected(CoreError::insert("el hilo principal no respondió a la inserción"));
    }
    return std::move(*result);
}

}  // namespace

void report_transcription_error(const AppHandlePtr& app, const CoreError& error) {
    log_error(STATE_LOG_TARGET, "transcripción: {}", core_error_display(error));
    report_error(app, "No se pudo transcribir el dictado.");
}

std::string enhancement_fallback(std::string_view raw_text, const CoreError& error) {
    log_warn(STATE_LOG_TARGET, "mejora IA falló, uso texto crudo: {}", core_error_display(error));
    return std::string(raw_text);
}

CoreResult<void> insert_on_main_thread(AppHandle& app, std::string_view text, InsertMode mode) {
    InsertPlatform& platform = app.services().insert_platform;
    if (mode == InsertMode::Type) {
        return TypeInserter(platform).insert(text);
    }
    return PasteInserter(platform).insert(text);
}

void prefetch_api_keys(const AppHandlePtr& app, std::uint64_t dictation) {
    std::optional<PrefetchedKeys> leftover = take_prefetched_keys();
    if (leftover) {
        try {
            std::thread([dropped = std::move(leftover)] {}).detach();
        } catch (const std::system_error&) {
            // Put back rather than waited for here; this dictation looks up its own keys, and
            // the worker drops the leftover.
            const std::lock_guard lock(g_prefetch_mutex);
            g_prefetched = std::move(leftover);
            return;
        }
    }
    PrefetchedKeys fresh{.dictation = dictation, .keys = start_key_lookups(app)};
    const std::lock_guard lock(g_prefetch_mutex);
    g_prefetched = std::move(fresh);
}

void process_dictation(const AppHandlePtr& app, CaptureHandle capture) {
    const BusyGuard busy;

    std::optional<PrefetchedKeys> prefetched = take_prefetched_keys();
    EarlyKeys early_keys = prefetched && prefetched->dictation == DICTATION_SEQ.load() ? std::move(prefetched->keys)
                                                                                       : start_key_lookups(app);
    prefetched.reset();
    // Read after the stop: the stream may fail up to the moment it is stopped.
    const std::shared_ptr<CaptureShared> recorded = capture.shared;
    const auto was_cut = [&recorded] { return recorded && capture_stream_failed(*recorded); };
    auto clip = stop_and_resample(std::move(capture));
    if (!clip) {
        log_error(STATE_LOG_TARGET, "captura: {}", core_error_display(clip.error()));
        report_error(app, "Falló la captura de audio del micrófono.");
        return;
    }
    if (clip->sample_rate == 0 ||
        static_cast<float>(clip->samples.size()) / static_cast<float>(clip->sample_rate) < MIN_DICTATION_SECS) {
        if (was_cut()) {
            report_error(app, CUT_WITH_NOTHING_SENTENCE);
            return;
        }
        set_phase(app, Phase::Idle);
        return;
    }

    const CoreSettings settings = app->state().clone_settings();
    std::optional<Transcript> transcript = settings.stt_mode == SttMode::Cloud
                                               ? transcribe_with_cloud(app, *clip, settings, early_keys)
                                               : transcribe_with_local_model(app, *clip, settings.language);
    if (!transcript) return;
    if (transcript->text.empty()) {
        if (was_cut()) {
            report_error(app, CUT_WITH_NOTHING_SENTENCE);
            return;
        }
        set_phase(app, Phase::Idle);
        return;
    }

    const std::string text = final_text(app, settings, *transcript, early_keys);

    // The row's commit waits for the disk (SQLite syncs it), and the paste waits 120 ms before
    // its keystroke anyway: the row is written meanwhile, on a thread of its own, and is stored
    // before the dictation goes on after the insertion, whatever the insertion's outcome.
    const std::int64_t created_at = now_ms();
    const auto add_row = [&app, &text, &transcript, created_at] {
        auto added = app->state().history.with([&](HistoryStore& store) {
            return history_add(store, text, transcript->engine, transcript->audio_secs, created_at);
        });
        // The history never fails a dictation, but a row that is lost is said.
        if (!added) {
            log_warn(STATE_LOG_TARGET, "no se pudo guardar el dictado en el historial: {}",
                     core_error_display(added.error()));
        }
    };
    std::jthread row_writer;
    try {
        row_writer = std::jthread(add_row);
    } catch (const std::system_error&) {
        add_row();
    }

    set_phase(app, Phase::Inserting);
    const auto inserted = insert_via_main_thread(app, text, settings.insert_mode);
    if (row_writer.joinable()) row_writer.join();
    if (!inserted) {
        const std::string error_text = core_error_display(inserted.error());
        log_error(STATE_LOG_TARGET, "inserción: {}", error_text);
        // The inserter names "Accesibilidad" when no keystroke can reach other apps; on Linux that
        // means no X display with XTEST (a Wayland session, say), not a permission to grant.
        if (error_text.find("Accesibilidad") != std::string::npos) {
            report_error(app,
                         "No se pudieron enviar teclas a la app activa: se necesita una sesión X11 con XTEST. En "
                         "Wayland, elegí una sesión Xorg.");
        } else {
            report_error(app, "No se pudo insertar el texto en la app activa.");
        }
        return;
    }
    // What was heard before the sound server went away is in; the user must know the rest is not.
    if (was_cut()) {
        report_error(app, CUT_AFTER_INSERT_SENTENCE);
        return;
    }
    set_phase(app, Phase::Idle);
}

}  // namespace sonvar
