// AudioInput: the narrow interface core needs from the system's audio input service. The
// platform layer implements it (PulseAudio); tests may swap in a fake.
//
// Usage, as start_capture does it:
//   auto devices = input.input_devices();                  // inputs only, monitors excluded
//   auto name = input.device_name(devices->front());       // what the microphone picker shows
//   auto device = input.default_input_device();            // none: no microphone at all
//   auto format = input.default_input_format(*device);     // rate and channels to record at
//   auto stream = input.build_input_stream(*device, config, on_data, on_error);
//   (*stream)->start();
//   stream->reset();                                       // stops; no callback runs after this
//
// Errors carry the service's own error text in an Audio CoreError; callers put their own phrase
// in front of it. Implementations are safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sonvar {

// One device of the service, as its own key (PulseAudio: the source name). The name users see
// comes from AudioInput::device_name.
struct AudioDevice {
    std::string id;

    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// A device's default input format.
struct InputFormat {
    double sample_rate = 0.0;  // Hz, as the service reports it
    std::uint16_t channels = 0;
};

struct InputStreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

// Called on the service's audio thread with each buffer of interleaved 32-bit float samples.
// Must not block and must not throw.
using InputDataCallback = std::move_only_function<void(std::span<const float>)>;
// Called on the audio thread when the running stream fails (for example the server went away),
// with the service's error text. Called at most once per stream.
using InputErrorCallback = std::move_only_function<void(std::string_view)>;

// A built input stream. Destroying it stops the stream and destroys both callbacks; once the
// destructor returns, neither callback runs again. Never destroy it from inside a callback.
class AudioInputStream {
public:
    AudioInputStream() = default;
    AudioInputStream(const AudioInputStream&) = delete;
    AudioInputStream& operator=(const AudioInputStream&) = delete;
    virtual ~AudioInputStream() = default;

    // Starts delivering buffers to the data callback.
    [[nodiscard]] virtual CoreResult<void> start() = 0;
};

class AudioInput {
public:
    AudioInput() = default;
    AudioInput(const AudioInput&) = delete;
    AudioInput& operator=(const AudioInput&) = delete;
    virtual ~AudioInput() = default;

    // The devices that can record, in the service's order. Fails when the service cannot be
    // reached or does not answer in time.
    [[nodiscard]] virtual CoreResult<std::vector<AudioDevice>> input_devices() = 0;
    // The device's name as users know it. Fails when it is missing or not valid UTF-8, or when
    // the device is gone.
    [[nodiscard]] virtual CoreResult<std::string> device_name(const AudioDevice& device) = 0;
    // The system's default input, or none when there is no usable one (no service, no input, or
    // only a monitor of an output).
    [[nodiscard]] virtual std::optional<AudioDevice> default_input_device() = 0;
    // The format the device records in by default. Fails for formats that are not linear PCM.
    [[nodiscard]] virtual CoreResult<InputFormat> default_input_format(const AudioDevice& device) = 0;
    // An input stream delivering 32-bit float samples at the given rate and channel count,
    // converted by the service from whatever the device records. Refuses a rate or a channel
    // count of 0. The stream does not deliver anything until started.
    [[nodiscard]] virtual CoreResult<std::unique_ptr<AudioInputStream>> build_input_stream(
        const AudioDevice& device, InputStreamConfig config, InputDataCallback on_data, InputErrorCallback on_error) = 0;
};

}  // namespace sonvar
