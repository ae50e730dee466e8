// An InsertPlatform that records every call in one journal and fails where it is told to, for
// the paths a real desktop cannot be made to take (a key event that fails half-way, a clipboard
// that refuses a write).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/insert/insert_platform.h"

namespace sonvar::fakes {

class FakeInsertPlatform final : public InsertPlatform {
public:
    // The clipboard's contents; both may be set, as when an application offers an image with a
    // text description.
    std::optional<std::string> clipboard_text;
    std::optional<ClipboardImage> clipboard_image;

    // Failure texts, keyed by the journal entry of the call that fails ("open", "write_text",
    // "create", "press Control", "click v", "release Control", "type").
    std::map<std::string, std::string> failures;
    // Makes only the n-th (1-based) write_text fail, with failures["write_text"] as its text.
    int fail_write_text_call = 0;

    std::vector<std::string> journal;
    // What keystrokes_permitted answers.
    bool permitted = true;

    ServiceResult<std::unique_ptr<Clipboard>> open_clipboard() override {
        journal.emplace_back("open");
        if (auto failure = failure_of("open")) {
            return std::unexpected(*failure);
        }
        return std::make_unique<FakeClipboard>(*this);
    }

    ServiceResult<std::unique_ptr<KeystrokeSynthesizer>> create_synthesizer() override {
        journal.emplace_back("create");
        if (auto failure = failure_of("create")) {
            return std::unexpected(*failure);
        }
        return std::make_unique<FakeSynthesizer>(*this);
    }

    bool keystrokes_permitted() override { return permitted; }

    void sleep(std::chrono::milliseconds duration) override {
        journal.push_back(fmt::format("sleep {}", duration.count()));
    }

private:
    std::optional<std::string> failure_of(const std::string& entry) const {
        if (const auto it = failures.find(entry); it != failures.end()) {
            return it->second;
        }
        return std::nullopt;
    }

    ServiceResult<void> call(std::string entry) {
        journal.push_back(entry);
        if (auto failure = failure_of(entry)) {
            return std::unexpected(*failure);
        }
        return {};
    }

    class FakeClipboard final : public Clipboard {
    public:
        explicit FakeClipboard(FakeInsertPlatform& owner) : owner_(owner) {}

        std::optional<std::string> read_text() override {
            owner_.journal.emplace_back("read_text");
            return owner_.clipboard_text;
        }
        std::optional<ClipboardImage> read_image() override {
            owner_.journal.emplace_back("read_image");
            return owner_.clipboard_image;
        }
        ServiceResult<void> write_text(std::string_view text) override {
            owner_.journal.push_back(fmt::format("write_text {}", text));
            ++writes_;
            const auto failure = owner_.failure_of("write_text");
            if (failure && (owner_.fail_write_text_call == 0 || owner_.fail_write_text_call == writes_)) {
                return std::unexpected(*failure);
            }
            owner_.clipboard_text = std::string(text);
            owner_.clipboard_image.reset();
            return {};
        }
        ServiceResult<void> write_image(const ClipboardImage& image) override {
            owner_.journal.push_back(fmt::format("write_image {}x{}", image.width, image.height));
            if (auto failure = owner_.failure_of("write_image")) {
                return std::unexpected(*failure);
            }
            owner_.clipboard_text.reset();
            owner_.clipboard_image = image;
            return {};
        }

    private:
        FakeInsertPlatform& owner_;
        int writes_ = 0;
    };

    class FakeSynthesizer final : public KeystrokeSynthesizer {
    public:
        explicit FakeSynthesizer(FakeInsertPlatform& owner) : owner_(owner) {}
        ~FakeSynthesizer() override {
            std::string entry = "drop";
            for (const auto& key : held_) {
                entry += " releases " + key;
            }
            owner_.journal.push_back(entry);
        }

        ServiceResult<void> press(SynthKey key) override {
            auto done = owner_.call("press " + name(key));
            if (done) {
                held_.push_back(name(key));
            }
            return done;
        }
        ServiceResult<void> release(SynthKey key) override {
            auto done = owner_.call("release " + name(key));
            if (done) {
                std::erase(held_, name(key));
            }
            return done;
        }
        ServiceResult<void> click(SynthKey key) override { return owner_.call("click " + name(key)); }
        ServiceResult<void> type_text(std::string_view text) override {
            owner_.journal.push_back(fmt::format("type {}", text));
            if (auto failure = owner_.failure_of("type")) {
                return std::unexpected(*failure);
            }
            return {};
        }

    private:
        static std::string name(SynthKey key) {
            if (std::holds_alternative<ModifierKey>(key)) {
                return "Control";
            }
            return std::string(1, static_cast<char>(std::get<char32_t>(key)));  // ASCII keys only
        }

        FakeInsertPlatform& owner_;
        std::vector<std::string> held_;
    };
};

}  // namespace sonvar::fakes
