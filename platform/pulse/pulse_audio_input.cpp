#include "platform/pulse/pulse_audio_input.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/unique_c_ptr.h"
#include "core/utf8.h"

namespace sonvar {

namespace {

// Recording fragments of about 10 ms. Left to the server, a recording stream gets fragments of
// up to 2 s: the level meter would freeze and a stop would lose the audio still in the server.
constexpr pa_usec_t kFragmentUsec = 10'000;

CoreError pulse_error(std::string_view text) { return CoreError::audio(std::string(text)); }

CoreError context_error(pa_context* context) { return pulse_error(pa_strerror(pa_context_errno(context))); }

bool is_monitor(const pa_source_info& info) { return info.monitor_of_sink != PA_INVALID_INDEX; }

bool is_linear_pcm(pa_sample_format_t format) {
    return format != PA_SAMPLE_ALAW && format != PA_SAMPLE_ULAW && format != PA_SAMPLE_INVALID;
}

// What the calls here need to know of a source.
struct SourceInfo {
    std::string name;
    std::optional<std::string> description;
    bool monitor = false;
    pa_sample_spec spec{};
};

SourceInfo source_info_from(const pa_source_info& info) {
    SourceInfo out;
    out.name = info.name != nullptr ? info.name : "";
    if (info.description != nullptr) {
        out.description = std::string(info.description);
    }
    out.monitor = is_monitor(info);
    out.spec = info.sample_spec;
    return out;
}

}  // namespace

// A pa_context connected on its own pa_threaded_mainloop. Every pa_* call on the context or its
// streams happens with the loop lock held (Lock below), or on the loop thread in a callback.
class PulseConnection {
public:
    class Lock {
    public:
        explicit Lock(PulseConnection& c) : loop_(c.loop_.get()) { pa_threaded_mainloop_lock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }

    private:
        pa_threaded_mainloop* loop_;
    };

    static CoreResult<std::shared_ptr<PulseConnection>> open(const std::string& application_name, PulseTimeouts timeouts);

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;
    ~PulseConnection();

    [[nodiscard]] pa_context* context() const { return context_.get(); }
    [[nodiscard]] pa_threaded_mainloop* loop() const { return loop_.get(); }
    [[nodiscard]] std::chrono::milliseconds request_timeout() const { return timeouts_.request; }

    // Lock held. Whether the server still talks to us.
    [[nodiscard]] bool ready() const { return pa_context_get_state(context_.get()) == PA_CONTEXT_READY; }

    // Lock held. Sleeps on the loop until `done()` holds or `timeout` has passed; the loop's
    // callbacks wake it by signalling. Returns `done()`.
    template <typename Done>
    bool wait(Done done, std::chrono::milliseconds timeout);

    // Lock held. Waits for an operation whose callback sets `finished`; gives up (and makes sure
    // the callback will never run) when the server does not answer in time or goes away.
    [[nodiscard]] CoreResult<void> await(pa_operation* operation, const bool& finished);

    // Lock held. All sources, or the one named.
    [[nodiscard]] CoreResult<std::vector<SourceInfo>> sources();
    [[nodiscard]] CoreResult<SourceInfo> source(const std::string& name);

private:
    explicit PulseConnection(PulseTimeouts timeouts) : timeouts_(timeouts) {}

    static void on_state(pa_context* /*context*/, void* userdata) {
        pa_threaded_mainloop_signal(static_cast<PulseConnection*>(userdata)->loop_.get(), 0);
    }

    PulseTimeouts timeouts_;
    UniqueCPtr<pa_threaded_mainloop, pa_threaded_mainloop_free> loop_;
    UniqueCPtr<pa_context, pa_context_unref> context_;
    bool loop_running_ = false;
};

namespace {

struct TimerState {
    pa_threaded_mainloop* loop;
    bool expired = false;
};

void on_timer(pa_mainloop_api* /*api*/, pa_time_event* /*event*/, const struct timeval* /*tv*/, void* userdata) {
    auto* state = static_cast<TimerState*>(userdata);
    state->expired = true;
    pa_threaded_mainloop_signal(state->loop, 0);
}

}  // namespace

template <typename Done>
bool PulseConnection::wait(Done done, std::chrono::milliseconds timeout) {
    if (done()) {
        return true;
    }
    TimerState timer{.loop = loop_.get()};
    const auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
    pa_time_event* event = pa_context_rttime_new(context_.get(), pa_rtclock_now() + usec, &on_timer, &timer);
    while (!done() && !timer.expired) {
        pa_threaded_mainloop_wait(loop_.get());
    }
    if (event != nullptr) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_.get());
        api->time_free(event);
    }
    return done();
}

CoreResult<std::shared_ptr<PulseConnection>> PulseConnection::open(const std::string& application_name,
                                                                   PulseTimeouts timeouts) {
    std::shared_ptr<PulseConnection> c(new PulseConnection(timeouts));
    c->loop_.reset(pa_threaded_mainloop_new());
    if (!c->loop_) {
        return std::unexpected(pulse_error("no se pudo crear el bucle de audio"));
    }
    c->context_.reset(pa_context_new(pa_threaded_mainloop_get_api(c->loop_.get()), application_name.c_str()));
    if (!c->context_) {
        return std::unexpected(pulse_error("no se pudo crear el contexto de audio"));
    }
    pa_context_set_state_callback(c->context_.get(), &PulseConnection::on_state, c.get());
    if (pa_threaded_mainloop_start(c->loop_.get()) < 0) {
        return std::unexpected(pulse_error("no se pudo arrancar el hilo de audio"));
    }
    c->loop_running_ = true;

    const Lock lock(*c);
    if (pa_context_connect(c->context_.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        return std::unexpected(context_error(c->context_.get()));
    }
    pa_context* context = c->context_.get();
    const bool settled = c->wait(
        [context] {
            const pa_context_state_t state = pa_context_get_state(context);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        timeouts.connect);
    if (!settled) {
        return std::unexpected(pulse_error("el servidor de sonido no responde"));
    }
    if (!c->ready()) {
        return std::unexpected(context_error(context));
    }
    return c;
}

PulseConnection::~PulseConnection() {
    // Stop the loop thread first, so no callback runs while the context goes; then make sure the
    // disconnect does not call back into this half-destroyed object.
    if (loop_running_) {
        pa_threaded_mainloop_stop(loop_.get());
    }
    if (context_) {
        pa_context_set_state_callback(context_.get(), nullptr, nullptr);
        pa_context_disconnect(context_.get());
    }
    context_.reset();
    loop_.reset();
}

CoreResult<void> PulseConnection::await(pa_operation* operation, const bool& finished) {
    if (operation == nullptr) {
        return std::unexpected(context_error(context_.get()));
    }
    pa_context* context = context_.get();
    wait([&] { return finished || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }, timeouts_.request);
    if (!finished) {
        // Cancelled, the operation never calls back into the caller's (soon gone) state.
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
            return std::unexpected(context_error(context));
        }
        return std::unexpected(pulse_error("el servidor de sonido no responde"));
    }
    pa_operation_unref(operation);
    return {};
}

namespace {

struct SourceQuery {
    pa_threaded_mainloop* loop;
    std::vector<SourceInfo> sources;
    bool finished = false;
    bool failed = false;
};

void on_source_info(pa_context* /*context*/, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    if (eol != 0 || info == nullptr) {
        query->failed = query->failed || eol < 0;
        query->finished = true;
        pa_threaded_mainloop_signal(query->loop, 0);
        return;
    }
    try {
        query->sources.push_back(source_info_from(*info));
    } catch (...) {
        query->failed = true;  // out of memory: the whole answer is unusable
    }
}

}  // namespace

CoreResult<std::vector<SourceInfo>> PulseConnection::sources() {
    SourceQuery query{.loop = loop_.get(), .sources = {}};
    if (auto done = await(pa_context_get_source_info_list(context_.get(), &on_source_info, &query), query.finished);
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    if (query.failed) {
        return std::unexpected(context_error(context_.get()));
    }
    return std::move(query.sources);
}

CoreResult<SourceInfo> PulseConnection::source(const std::string& name) {
    SourceQuery query{.loop = loop_.get(), .sources = {}};
    if (auto done = await(pa_context_get_source_info_by_name(context_.get(), name.c_str(), &on_source_info, &query),
                          query.finished);
        !done) {
        return std::unexpected(std::move(done.error()));
    }
    if (query.failed || query.sources.empty()) {
        return std::unexpected(context_error(context_.get()));
    }
    return std::move(query.sources.front());
}

namespace {

// One recording stream. Its callbacks run on the loop thread with the loop lock held; the
// destructor clears them under that lock, so none runs once it returns.
class PulseInputStream final : public AudioInputStream {
public:
    PulseInputStream(std::shared_ptr<PulseConnection> connection, InputDataCallback on_data, InputErrorCallback on_error)
        : connection_(std::move(connection)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

    PulseInputStream(const PulseInputStream&) = delete;
    PulseInputStream& operator=(const PulseInputStream&) = delete;

    ~PulseInputStream() override {
        if (stream_ == nullptr) {
            return;
        }
        const PulseConnection::Lock lock(*connection_);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
            pa_stream_disconnect(stream_);
        }
        pa_stream_unref(stream_);
        // on_data_ and on_error_ are destroyed after this, with the lock released: no callback
        // can reach them any more.
    }

    // Lock held. Creates and connects the stream, corked, and waits until the server has set it
    // up. The error is the server's reason.
    CoreResult<void> connect(const std::string& device, InputStreamConfig config) {
        const pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32NE,
                                  .rate = config.sample_rate,
                                  .channels = static_cast<std::uint8_t>(config.channels)};
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        pa_context* context = connection_->context();
        stream_ = pa_stream_new(context, "Micrófono", &spec, &map);
        if (stream_ == nullptr) {
            return std::unexpected(context_error(context));
        }
        pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
        pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);

        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0) {
            return std::unexpected(context_error(context));
        }
        pa_stream* stream = stream_;
        const bool settled = connection_->wait(
            [stream] {
                const pa_stream_state_t state = pa_stream_get_state(stream);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            },
            connection_->request_timeout());
        if (!settled) {
            return std::unexpected(pulse_error("el servidor de sonido no responde"));
        }
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return std::unexpected(context_error(context));
        }
        running_ = true;
        // Room for a second of audio, so that copying an unaligned fragment does not allocate
        // on the loop thread; untouched, it costs no memory.
        scratch_.reserve(static_cast<std::size_t>(config.sample_rate) * config.channels);
        return {};
    }

    CoreResult<void> start() override {
        const PulseConnection::Lock lock(*connection_);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
            return std::unexpected(context_error(connection_->context()));
        }
        struct Result {
            pa_threaded_mainloop* loop;
            bool finished = false;
            bool success = false;
        } result{.loop = connection_->loop()};
        pa_operation* op = pa_stream_cork(
            stream_, 0,
            [](pa_stream* /*s*/, int success, void* userdata) {
                auto* r = static_cast<Result*>(userdata);
                r->success = success != 0;
                r->finished = true;
                pa_threaded_mainloop_signal(r->loop, 0);
            },
            &result);
        if (auto done = connection_->await(op, result.finished); !done) {
            return std::unexpected(std::move(done.error()));
        }
        if (!result.success) {
            return std::unexpected(context_error(connection_->context()));
        }
        return {};
    }

private:
    static void on_state(pa_stream* stream, void* userdata) {
        auto* self = static_cast<PulseInputStream*>(userdata);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (self->running_ && !PA_STREAM_IS_GOOD(state)) {
            // The server went away or dropped the stream. Once: the state does not come back.
            self->running_ = false;
            const char* reason = pa_strerror(pa_context_errno(pa_stream_get_context(stream)));
            try {
                self->on_error_(reason != nullptr ? reason : "");
            } catch (...) {
                // Nothing may cross back into libpulse.
            }
        }
        pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    }

    static void on_read(pa_stream* stream, std::size_t /*nbytes*/, void* userdata) {
        auto* self = static_cast<PulseInputStream*>(userdata);
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
                return;
            }
            if (data != nullptr) {  // null with a size: a hole in the recording, nothing to hand on
                self->deliver(data, bytes);
            }
            pa_stream_drop(stream);
        }
    }

    void deliver(const void* data, std::size_t bytes) {
        const std::size_t count = bytes / sizeof(float);
        try {
            if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
                on_data_(std::span<const float>(static_cast<const float*>(data), count));
            } else {
                scratch_.resize(count);
                std::memcpy(scratch_.data(), data, count * sizeof(float));
                on_data_(std::span<const float>(scratch_));
            }
        } catch (...) {
            // Nothing may cross back into libpulse; this buffer is lost.
        }
    }

    std::shared_ptr<PulseConnection> connection_;  // outlives stream_: the stream lives in its context
    pa_stream* stream_ = nullptr;
    InputDataCallback on_data_;
    InputErrorCallback on_error_;
    bool running_ = false;        // loop thread (or lock held): the stream was set up and not yet lost
    std::vector<float> scratch_;  // loop thread only
};

}  // namespace

PulseAudioInput::PulseAudioInput(std::string application_name, PulseTimeouts timeouts)
    : application_name_(std::move(application_name)), timeouts_(timeouts) {}

PulseAudioInput::~PulseAudioInput() = default;

CoreResult<std::shared_ptr<PulseConnection>> PulseAudioInput::connection() {
    const std::lock_guard guard(mutex_);
    if (connection_) {
        const PulseConnection::Lock lock(*connection_);
        if (connection_->ready()) {
            return connection_;
        }
    }
    // The old connection (if any) lives on in the streams that still use it.
    connection_.reset();
    auto fresh = PulseConnection::open(application_name_, timeouts_);
    if (!fresh) {
        return fresh;  // the callers say what it means: no microphone, no device list
    }
    connection_ = *fresh;
    return connection_;
}

CoreResult<std::vector<AudioDevice>> PulseAudioInput::input_devices() {
    auto c = connection();
    if (!c) {
        return std::unexpected(std::move(c.error()));
    }
    const PulseConnection::Lock lock(**c);
    auto sources = (*c)->sources();
    if (!sources) {
        return std::unexpected(std::move(sources.error()));
    }
    std::vector<AudioDevice> devices;
    for (auto& s : *sources) {
        if (!s.monitor) {
            devices.push_back(AudioDevice{.id = std::move(s.name)});
        }
    }
    return devices;
}

namespace {

// One source of the server, read over the connection (or the reason there is none).
CoreResult<SourceInfo> read_source(CoreResult<std::shared_ptr<PulseConnection>> connection, const std::string& name) {
    if (!connection) {
        return std::unexpected(std::move(connection.error()));
    }
    const PulseConnection::Lock lock(**connection);
    return (*connection)->source(name);
}

}  // namespace

CoreResult<std::string> PulseAudioInput::device_name(const AudioDevice& device) {
    auto source = read_source(connection(), device.id);
    if (!source) {
        return std::unexpected(std::move(source.error()));
    }
    if (!source->description || !is_valid_utf8(*source->description)) {
        return std::unexpected(pulse_error("el dispositivo no tiene un nombre legible"));
    }
    return std::move(*source->description);
}

std::optional<AudioDevice> PulseAudioInput::default_input_device() {
    auto c = connection();
    if (!c) {
        return std::nullopt;
    }
    const PulseConnection::Lock lock(**c);
    struct ServerQuery {
        pa_threaded_mainloop* loop;
        std::optional<std::string> default_source;
        bool finished = false;
    } query{.loop = (*c)->loop(), .default_source = {}};
    pa_operation* op = pa_context_get_server_info((*c)->context(),
                                                  [](pa_context* /*context*/, const pa_server_info* info, void* userdata) {
                                                      auto* q = static_cast<ServerQuery*>(userdata);
                                                      try {
                                                          if (info != nullptr && info->default_source_name != nullptr) {
                                                              q->default_source = std::string(info->default_source_name);
                                                          }
                                                      } catch (...) {
                                                          q->default_source.reset();
                                                      }
                                                      q->finished = true;
                                                      pa_threaded_mainloop_signal(q->loop, 0);
                                                  },
                                                  &query);
    if (!(*c)->await(op, query.finished) || !query.default_source) {
        return std::nullopt;
    }
    // A monitor of an output as the default input means the system has no microphone.
    auto source = (*c)->source(*query.default_source);
    if (!source || source->monitor) {
        return std::nullopt;
    }
    return AudioDevice{.id = std::move(source->name)};
}

CoreResult<InputFormat> PulseAudioInput::default_input_format(const AudioDevice& device) {
    auto source = read_source(connection(), device.id);
    if (!source) {
        return std::unexpected(std::move(source.error()));
    }
    if (!pa_sample_spec_valid(&source->spec) || !is_linear_pcm(source->spec.format)) {
        return std::unexpected(pulse_error(
            fmt::format("formato de muestra no admitido: {}", pa_sample_format_to_string(source->spec.format) != nullptr
                                                                  ? pa_sample_format_to_string(source->spec.format)
                                                                  : "desconocido")));
    }
    return InputFormat{.sample_rate = static_cast<double>(source->spec.rate), .channels = source->spec.channels};
}

CoreResult<std::unique_ptr<AudioInputStream>> PulseAudioInput::build_input_stream(const AudioDevice& device,
                                                                                  InputStreamConfig config,
                                                                                  InputDataCallback on_data,
                                                                                  InputErrorCallback on_error) {
    // Checked here: libpulse treats an invalid sample spec as a programming error.
    const pa_sample_spec spec{.format = PA_SAMPLE_FLOAT32NE,
                              .rate = config.sample_rate,
                              .channels = static_cast<std::uint8_t>(config.channels)};
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
        return std::unexpected(pulse_error(
            fmt::format("formato de stream no válido: {} Hz, {} canales", config.sample_rate, config.channels)));
    }
    auto c = connection();
    if (!c) {
        return std::unexpected(std::move(c.error()));
    }
    auto stream = std::make_unique<PulseInputStream>(*c, std::move(on_data), std::move(on_error));
    CoreResult<void> connected;
    {
        const PulseConnection::Lock lock(**c);
        connected = stream->connect(device.id, config);
    }
    if (!connected) {
        return std::unexpected(std::move(connected.error()));  // the stream goes, lock released
    }
    return std::unique_ptr<AudioInputStream>(std::move(stream));
}

}  // namespace sonvar
