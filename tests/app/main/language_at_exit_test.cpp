// The language a user picks in the main window, then "Salir" from the tray right after: the
// sonvar-voice program started again shows that language. The page keeps the choice in local
// storage, which WebKit writes to disk from its own process some time later; the program's end
// must not outrun that write. Everything here is the real program on the rig's display, driven
// by real clicks and the tray's menu as a desktop's tray reaches it on the session bus; what the
// page shows is read from the screen (the picker's flag).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// Xlib's macros must come after GoogleTest's templates.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "app/catalog/model_catalog.h"
#include "tests/app/main/program_rig.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Where the language picker draws, in the main window (860 x 640, the sidebar's foot): the
// picker's button with the current language's flag, and the list's second entry ("Inglés").
constexpr int kButtonX = 86, kButtonY = 578;
constexpr int kButtonFlagX = 43, kButtonFlagY = 577;
constexpr int kEnglishEntryX = 87, kEnglishEntryY = 529;
constexpr int kEnglishEntryFlagX = 50, kEnglishEntryFlagY = 528;

enum class Flag { Unknown, Spanish, English };

const char* name(Flag flag) {
    switch (flag) {
        case Flag::Spanish: return "Spanish";
        case Flag::English: return "English";
        case Flag::Unknown: break;
    }
    return "none";
}

void PrintTo(Flag flag, std::ostream* out) { *out << name(flag); }

// The screen as the X server holds it: reads the flag drawn around a point of a window.
class Screen {
public:
    Screen() : display_(XOpenDisplay(nullptr)) {}
    ~Screen() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // The flag whose middle is at (x, y) of `window`. The Spanish one has a broad red stripe
    // across its middle and no blue there; the English one has a narrow red cross with blue
    // beside it.
    Flag flag(const std::string& window, int x, int y) {
        if (display_ == nullptr) return Flag::Unknown;
        const Window root = DefaultRootWindow(display_);
        int left = 0, top = 0;
        Window child = 0;
        if (XTranslateCoordinates(display_, std::stoul(window), root, x - 7, y - 5, &left, &top, &child) == 0)
            return Flag::Unknown;
        struct Destroy {
            void operator()(XImage* image) const { XDestroyImage(image); }
        };
        const std::unique_ptr<XImage, Destroy> image(XGetImage(display_, root, left, top, 15, 11, AllPlanes, ZPixmap));
        if (!image) return Flag::Unknown;
        int bluish = 0, red_rows = 0;
        for (int row = 0; row < 11; ++row) {
            bool all_red = true;
            for (int column = 0; column < 15; ++column) {
                const unsigned long pixel = XGetPixel(image.get(), column, row);
                const int r = static_cast<int>((pixel >> 16) & 0xff), g = static_cast<int>((pixel >> 8) & 0xff),
                          b = static_cast<int>(pixel & 0xff);
                if (b > r + 40) ++bluish;
                const bool red = r > 150 && g < 70 && b < 90;
                if (column >= 1 && column <= 13 && !red) all_red = false;
            }
            if (row >= 1 && row <= 9 && all_red) ++red_rows;
        }
        if (bluish >= 10 && red_rows <= 3) return Flag::English;
        if (bluish == 0 && red_rows >= 5) return Flag::Spanish;
        return Flag::Unknown;
    }

private:
    Display* display_;
};

// The user's quickest hand: "Salir" chosen within this long of the page showing English. What it
// stages is "Salir" before WebKit has written the choice to disk (it writes local storage some
// time later, from its own process).
constexpr auto kQuickHand = std::chrono::milliseconds(100);
// Tries at staging it: on a busy machine the tray's call alone may take longer than the window.
constexpr int kTries = 4;

class LanguageAtExit : public ::testing::Test {
protected:
    // A fresh home for the program, with a model in place as if downloaded: the main page comes
    // up rather than the wizard.
    static void use_fresh_home(const fs::path& home) {
        use_home_for_the_program(home);
        const fs::path model = model_path(home / "data" / "com.talvex.sonvarVoice", "large-v3-turbo-q5_0");
        fs::create_directories(model.parent_path());
        std::ofstream(model) << "model";
    }

    // The main window once its page is drawn, with the flag its language picker shows.
    std::pair<std::string, Flag> main_window(Program& program) {
        std::string window;
        Flag shown = Flag::Unknown;
        const bool drawn = wait_for(
            [&] {
                const auto windows = visible_main_windows();
                if (windows.size() != 1 || !program.running()) return !program.running();
                window = windows[0];
                shown = screen_.flag(window, kButtonFlagX, kButtonFlagY);
                return shown != Flag::Unknown;
            },
            kStartLimit);
        EXPECT_TRUE(drawn && program.running()) << "the main page was never drawn\n" << program.output();
        return {window, shown};
    }

    void click(const std::string& window, int x, int y) {
        ASSERT_EQ(run_process({"xdotool", "windowactivate", "--sync", window, "mousemove", "--window", window,
                               std::to_string(x), std::to_string(y), "click", "1"})
                      .exit_code,
                  0);
    }

    // A first start in `home`: English picked with real clicks, then "Salir" from the tray as soon
    // as the page shows it. Whether "Salir" came within the quick hand's window; the program has
    // ended (with status 0) either way.
    bool pick_english_then_quit(const fs::path& home, TrayHost& tray) {
        const std::set<TrayHost::Item> earlier = tray.items();  // the icons of earlier tries' programs
        Program first(home / "first.log");
        EXPECT_TRUE(first.started());
        const auto [window, shown] = main_window(first);
        EXPECT_EQ(shown, Flag::Spanish) << "a first start speaks Spanish";
        std::optional<TrayHost::Item> icon;
        EXPECT_TRUE(wait_for([&] {
            for (const TrayHost::Item& item : tray.items())
                if (!earlier.contains(item)) icon = item;
            return icon.has_value();
        })) << "the tray icon";
        if (shown != Flag::Spanish || !icon) return false;

        click(window, kButtonX, kButtonY);
        EXPECT_TRUE(wait_for([&] {
            return screen_.flag(window, kEnglishEntryFlagX, kEnglishEntryFlagY) == Flag::English;
        })) << "the language list opens";
        click(window, kEnglishEntryX, kEnglishEntryY);
        const auto shown_by = Clock::now() + 60s;
        while (screen_.flag(window, kButtonFlagX, kButtonFlagY) != Flag::English && Clock::now() < shown_by)
            std::this_thread::sleep_for(2ms);
        EXPECT_EQ(screen_.flag(window, kButtonFlagX, kButtonFlagY), Flag::English) << "the page turns English";
        const auto picked = Clock::now();
        const auto failed = TrayHost::choose(*icon, "Salir");
        const auto chosen = Clock::now() - picked;
        EXPECT_FALSE(failed.has_value()) << *failed;

        EXPECT_EQ(first.wait_exit(60s), 0) << first.output();
        const double chosen_ms = std::chrono::duration<double, std::milli>(chosen).count();
        const double exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - picked).count();
        RecordProperty("salir_to_exit_ms", std::to_string(exit_ms));
        std::printf("\"Salir\" %.0f ms after the choice; the program ended %.0f ms after it\n", chosen_ms, exit_ms);
        return !failed && chosen < kQuickHand;
    }

    TempDir home_;
    Screen screen_;
};

TEST_F(LanguageAtExit, EnglishPickedJustBeforeSalirIsShownAtTheNextStart) {
    TrayHost tray;
    ASSERT_TRUE(tray.serving());
    std::optional<fs::path> staged;
    for (int attempt = 1; attempt <= kTries && !staged && !HasFailure(); ++attempt) {
        const fs::path home = home_ / ("try-" + std::to_string(attempt));
        use_fresh_home(home);
        if (pick_english_then_quit(home, tray))
            staged = home;
        else if (!HasFailure())
            std::printf("try %d: \"Salir\" came too late to race the write; again\n", attempt);
    }
    if (HasFailure()) return;
    if (!staged) GTEST_SKIP() << "\"Salir\" never came within the window in " << kTries << " tries: too busy a machine";

    Program again(*staged / "again.log");
    ASSERT_TRUE(again.started());
    const auto [window, shown] = main_window(again);
    EXPECT_EQ(shown, Flag::English) << "the next start shows " << name(shown) << "\n" << again.output();
}

}  // namespace
}  // namespace sonvar::test
