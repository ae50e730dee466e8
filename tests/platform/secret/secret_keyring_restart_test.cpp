// The keyring keeps its Secret Service session between calls; a keyring daemon restarted while
// the app runs must still be found. This case runs its own bus and daemon (the rig's script) so
// that it can restart the daemon.
#include "platform/secret/secret_keyring.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/fixtures/run_process.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar {
namespace {

TEST(SecretKeyringRestart, ARestartedDaemonIsFoundAgain) {
    test::TempDir dir;
    const std::string rig = (dir / "kr").string();
    const std::string scripts = std::string(std::getenv("SONVAR_SOURCE_DIR")) + "/scripts/test-rig/";
    ASSERT_EQ(test::run_process({scripts + "keyring-start", rig}).exit_code, 0);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + rig + "/bus").c_str(), 1);

    const SecretKeyring keyring;
    ASSERT_TRUE(keyring.write("sonvar-restart-test", "acct", "before").has_value());
    ASSERT_EQ(keyring.read("sonvar-restart-test", "acct").value_or("?"), "before");

    // The second PID the script recorded is the keyring daemon (the first is the bus).
    std::ifstream pids(rig + "/pids");
    pid_t bus = 0;
    pid_t daemon = 0;
    pids >> bus >> daemon;
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    // A new daemon on the same bus and data, as the session would start after a crash.
    const std::string start_again =
        "env -i PATH=\"$PATH\" HOME='" + rig + "/home' XDG_DATA_HOME='" + rig + "/data' XDG_CONFIG_HOME='" + rig +
        "/config' XDG_RUNTIME_DIR='" + rig + "/runtime' DBUS_SESSION_BUS_ADDRESS='unix:path=" + rig +
        "/bus' setsid gnome-keyring-daemon --foreground --unlock --components=secrets <<<sonvar-test-rig "
        ">/dev/null 2>&1 & echo $! >>'" +
        rig + "/pids'";
    ASSERT_EQ(test::run_process({"bash", "-c", start_again}).exit_code, 0);

    KeyringResult<void> written = std::unexpected(KeyringError::failure("not tried"));
    for (int i = 0; i < 100 && !written; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        written = keyring.write("sonvar-restart-test", "acct", "after");
    }
    EXPECT_TRUE(written.has_value()) << written.error().description;
    EXPECT_EQ(keyring.read("sonvar-restart-test", "acct").value_or("?"), "after");
    (void)test::run_process({scripts + "keyring-stop", rig});
}

}  // namespace
}  // namespace sonvar
