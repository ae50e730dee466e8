// FakeAudioInput: an AudioInput whose devices, formats and failures a test sets up, for the
// failure paths no real sound server can be made to take. Its streams deliver only what the
// test pushes through them.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/audio_input.h"

namespace sonvar::test {

class FakeAudioInput final : public AudioInput {
public:
    struct Device {
        std::string id;
        std::optional<std::string> name;  // none: the name cannot be read
        InputFormat format{.sample_rate = 48000.0, .channels = 2};
    };

    // What the built streams left behind, shared with them so it outlives them.
    struct Streams {
        int built = 0;
        int alive = 0;
        int started = 0;
        std::optional<std::string> device;  // the device of the last stream built
        InputStreamConfig config{};
        InputDataCallback on_data;  // the callbacks of the live stream, if any
        InputErrorCallback on_error;
    };

    std::vector<Device> devices;
    std::optional<std::string> default_device;
    bool enumeration_fails = false;
    std::optional<std::string> format_error;
    std::optional<std::string> build_error;
    std::optional<std::string> start_error;
    std::shared_ptr<Streams> streams = std::make_shared<Streams>();

    // Hands one buffer to the live stream's data callback, as the audio thread would.
    void push(std::span<const float> buffer) const {
        if (streams->on_data) {
            streams->on_data(buffer);
        }
    }

    CoreResult<std::vector<AudioDevice>> input_devices() override {
        if (enumeration_fails) {
            return std::unexpected(CoreError::audio("enumeration failed"));
        }
        std::vector<AudioDevice> out;
        for (const auto& d : devices) {
            out.push_back(AudioDevice{.id = d.id});
        }
        return out;
    }

    CoreResult<std::string> device_name(const AudioDevice& device) override {
        const Device* d = find(device.id);
        if (d == nullptr || !d->name) {
            return std::unexpected(CoreError::audio("name unreadable"));
        }
        return *d->name;
    }

    std::optional<AudioDevice> default_input_device() override {
        if (!default_device) {
            return std::nullopt;
        }
        return AudioDevice{.id = *default_device};
    }

    CoreResult<InputFormat> default_input_format(const AudioDevice& device) override {
        if (format_error) {
            return std::unexpected(CoreError::audio(*format_error));
        }
        const Device* d = find(device.id);
        if (d == nullptr) {
            return std::unexpected(CoreError::audio("no such device"));
        }
        return d->format;
    }

    CoreResult<std::unique_ptr<AudioInputStream>> build_input_stream(const AudioDevice& device,
                                                                     InputStreamConfig config, InputDataCallback on_data,
                                                                     InputErrorCallback on_error) override {
        if (build_error) {
            return std::unexpected(CoreError::audio(*build_error));
        }
        if (config.channels == 0 || config.sample_rate == 0) {
            return std::unexpected(CoreError::audio("invalid sample spec"));
        }
        ++streams->built;
        streams->device = device.id;
        streams->config = config;
        streams->on_data = std::move(on_data);
        streams->on_error = std::move(on_error);
        return std::make_unique<Stream>(streams, start_error);
    }

private:
    class Stream final : public AudioInputStream {
    public:
        Stream(std::shared_ptr<Streams> streams, std::optional<std::string> start_error)
            : streams_(std::move(streams)), start_error_(std::move(start_error)) {
            ++streams_->alive;
        }
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        ~Stream() override {
            --streams_->alive;
            // The stream owns its callbacks; they go with it.
            streams_->on_data = nullptr;
            streams_->on_error = nullptr;
        }
        CoreResult<void> start() override {
            if (start_error_) {
                return std::unexpected(CoreError::audio(*start_error_));
            }
            ++streams_->started;
            return {};
        }

    private:
        std::shared_ptr<Streams> streams_;
        std::optional<std::string> start_error_;
    };

    const Device* find(const std::string& id) const {
        for (const auto& d : devices) {
            if (d.id == id) {
                return &d;
            }
        }
        return nullptr;
    }
};

}  // namespace sonvar::test
