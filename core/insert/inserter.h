// Puts a finished dictation where the text cursor is, in whichever application has the focus:
// by pasting through the clipboard (which is given back afterwards) or by typing the text as
// keystrokes. Runs on the main thread and blocks it for the length of one insertion; the
// platform's sleep keeps serving the clipboard meanwhile.
//
//   DesktopInsertPlatform platform;                       // platform/x11
//   PasteInserter paste{platform};
//   if (auto done = paste.insert("hola"); !done) { ... core_error_display(done.error()) ... }
//
// Every failure is CoreError Insert. Only the message for a desktop that takes no keystrokes from
// us contains "Accesibilidad": callers look for that word to tell the user what the session lacks
// (on Linux an X display with the XTEST extension; there is no permission to grant).
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.h"
#include "core/insert/insert_platform.h"

namespace sonvar {

// After writing the clipboard, before the paste chord: lets clipboard managers and the target
// see the new owner.
inline constexpr std::chrono::milliseconds PASTE_SETTLE_DELAY{120};
// After the paste chord, before the restore: the target fetches the text during this wait.
inline constexpr std::chrono::milliseconds PASTE_RESTORE_DELAY{250};

// Writes `text` to the clipboard, sends the paste chord (Control+V) and puts back what the
// clipboard held before: its text, else its image, else nothing (the text stays).
[[nodiscard]] CoreResult<void> insert_by_paste(InsertPlatform& platform, std::string_view text);
// Types `text` as keystrokes; the clipboard is not touched.
[[nodiscard]] CoreResult<void> insert_by_typing(InsertPlatform& platform, std::string_view text);

class Inserter {
public:
    Inserter() = default;
    Inserter(const Inserter&) = delete;
    Inserter& operator=(const Inserter&) = delete;
    virtual ~Inserter() = default;

    // "paste" or "type".
    [[nodiscard]] virtual std::string_view name() const = 0;
    [[nodiscard]] virtual CoreResult<void> insert(std::string_view text) const = 0;
};

// Holds only the platform it inserts through, so one instance serves every call.
class PasteInserter final : public Inserter {
public:
    explicit PasteInserter(InsertPlatform& platform) : platform_(platform) {}
    [[nodiscard]] std::string_view name() const override { return "paste"; }
    [[nodiscard]] CoreResult<void> insert(std::string_view text) const override {
        return insert_by_paste(platform_, text);
    }

private:
    InsertPlatform& platform_;
};

class TypeInserter final : public Inserter {
public:
    explicit TypeInserter(InsertPlatform& platform) : platform_(platform) {}
    [[nodiscard]] std::string_view name() const override { return "type"; }
    [[nodiscard]] CoreResult<void> insert(std::string_view text) const override {
        return insert_by_typing(platform_, text);
    }

private:
    InsertPlatform& platform_;
};

}  // namespace sonvar
