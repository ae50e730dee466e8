// One call from a page to an application command, as the shell hands it over: the boundary
// between the web-view shell (which knows GTK and WebKit) and the command bodies (which do not).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonvar {

// Answers one call exactly once: a compact JSON text resolves the page's promise, an error text
// rejects it. Any thread may answer; the shell's sink takes the answer to the page. A responder
// dropped without an answer rejects the call, so a page never waits forever.
class InvokeResponder {
public:
    using Answer = std::expected<std::string, std::string>;
    using Sink = std::move_only_function<void(Answer)>;

    explicit InvokeResponder(Sink sink) : sink_(std::move(sink)) {}
    InvokeResponder(InvokeResponder&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    InvokeResponder& operator=(InvokeResponder&& other) noexcept {
        if (this != &other) {
            drop();
            sink_ = std::exchange(other.sink_, nullptr);
        }
        return *this;
    }
    InvokeResponder(const InvokeResponder&) = delete;
    InvokeResponder& operator=(const InvokeResponder&) = delete;
    ~InvokeResponder() { drop(); }

    void resolve(std::string compact_json) { answer(Answer(std::move(compact_json))); }
    void reject(std::string message) { answer(std::unexpected(std::move(message))); }
    [[nodiscard]] bool answered() const { return !sink_; }

private:
    void answer(Answer a) {
        if (!sink_) return;
        auto sink = std::exchange(sink_, nullptr);
        sink(std::move(a));
    }
    void drop() { reject("the command ended without an answer"); }

    Sink sink_;
};

// The arguments object of a call, or a raw byte payload.
using InvokeArguments = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Invocation {
    std::string command;
    InvokeArguments arguments;
    std::string window_label;  // supplied by the shell from the calling view, never by the page
    InvokeResponder responder;
};

}  // namespace sonvar
