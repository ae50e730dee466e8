// PulseAudioInput: the audio input service on libpulse (PulseAudio, or PipeWire's PulseAudio
// server). Devices are the server's sources, named by their descriptions; monitors of outputs
// are not inputs. Honours PULSE_SERVER like every PulseAudio client.
//
//   PulseAudioInput input;                           // connects lazily, on first use
//   auto handle = sonvar::start_capture(input, std::nullopt, false);
//
// One connection (a pa_context on its own pa_threaded_mainloop thread) serves every call and
// every stream; it is made again on the next call after the server went away. Streams keep
// their connection alive until they are destroyed. Every wait for the server has its own
// time-out, so a hung server costs seconds, not the library's 30-second default.
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/audio/audio_input.h"

namespace sonvar {

class PulseConnection;

// How long to wait for the server: to connect, and for each answer.
struct PulseTimeouts {
    std::chrono::milliseconds connect{2000};
    std::chrono::milliseconds request{2000};
};

class PulseAudioInput final : public AudioInput {
public:
    explicit PulseAudioInput(std::string application_name = "Sonvar Voice", PulseTimeouts timeouts = PulseTimeouts{});
    ~PulseAudioInput() override;

    [[nodiscard]] CoreResult<std::vector<AudioDevice>> input_devices() override;
    [[nodiscard]] CoreResult<std::string> device_name(const AudioDevice& device) override;
    [[nodiscard]] std::optional<AudioDevice> default_input_device() override;
    [[nodiscard]] CoreResult<InputFormat> default_input_format(const AudioDevice& device) override;
    [[nodiscard]] CoreResult<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device,
                                                                                   InputStreamConfig config,
                                                                                   InputDataCallback on_data,
                                                                                   InputErrorCallback on_error) override;

private:
    // The live connection, made (again) when there is none or the server dropped it.
    [[nodiscard]] CoreResult<std::shared_ptr<PulseConnection>> connection();

    std::string application_name_;
    PulseTimeouts timeouts_;
    std::mutex mutex_;  // guards connection_
    std::shared_ptr<PulseConnection> connection_;
};

}  // namespace sonvar
