// The packer against small page builds of its own: what it hashes and what it refuses.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "tests/fixtures/run_process.h"
#include "tests/fixtures/temp_dir.h"

namespace sonvar {
namespace {

namespace fs = std::filesystem;

// Builds the string the packer is expected to emit for a script: the SHA-256 digest of its exact
// bytes in base64, quoted as a Content-Security-Policy hash source. The 32 digest bytes become 44
// characters plus the NUL that EVP_EncodeBlock adds, so 64 bytes of buffer are enough.
std::string hash_source(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
    unsigned char base64[64];
    const int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

// GoogleTest makes a new fixture for each test, so each starts with its own directory. The page
// build and the generated source sit side by side in it, which lets a test delete the build
// without touching the output.
class AssetPackerTest : public ::testing::Test {
protected:
    // The key must have no leading slash, since joining an absolute path would discard dist(). The
    // temporary stream closes at the end of its statement, so the bytes are on disk before pack()
    // starts another process.
    void write(const std::string& key, const std::string& content) {
        const fs::path path = dist() / key;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    [[nodiscard]] fs::path dist() const { return dir_ / "dist"; }

    // A build like Vite's: the main page loads its bundle and stylesheet by absolute path, the
    // HUD page its script by a relative one.
    void write_build(const std::string& index_head) {
        write("index.html", "<!doctype html><html><head>" + index_head + "</head><body></body></html>");
        write("assets/index-AbC.js", "console.log('main');");
        write("assets/index-AbC.css", "body{}");
        write("hud.html",
              "<html><head><style nonce=\"x\">p{}</style></head><body><script src=\"hud.js\" defer>"
              "</script></body></html>");
        write("hud.js", "\"use strict\";");
    }

    // Runs the real packer as a separate process, so the tests judge it by its exit code, its
    // error text and the file it leaves.
    test::ProcessResult pack() { return test::run_process({SONVAR_ASSET_PACKER, dist().string(), output().string()}); }
    [[nodiscard]] fs::path output() const { return dir_ / "packed.cpp"; }
    // A missing output reads as an empty string, so the searches for a hash then fail.
    [[nodiscard]] std::string generated() const {
        std::ifstream in(output(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    test::TempDir dir_;
};

constexpr const char* kMainScripts =
    "<script type=\"module\" crossorigin src=\"/assets/index-AbC.js\"></script>"
    "<link rel=\"stylesheet\" crossorigin href=\"/assets/index-AbC.css\">";

TEST_F(AssetPackerTest, HashesTheLoadedScriptsAndEachPagesInlineScripts) {
    // The upper-case tag checks that tag names match in any case, and the JSON block that an
    // inline script counts whatever its type. Together they make the two inline scripts expected
    // below.
    write_build(std::string(kMainScripts) + "<SCRIPT>var a = 1;</SCRIPT><script type=\"application/json\">{}</script>");
    const test::ProcessResult result = pack();
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const std::string code = generated();
    const std::size_t main_hash = code.find(hash_source("console.log('main');"));
    const std::size_t hud_hash = code.find(hash_source("\"use strict\";"));
    ASSERT_NE(main_hash, std::string::npos) << code;
    ASSERT_NE(hud_hash, std::string::npos) << code;
    EXPECT_LT(main_hash, hud_hash) << "the main bundle's hash comes first";
    EXPECT_NE(code.find(hash_source("var a = 1;")), std::string::npos) << code;
    EXPECT_NE(code.find(hash_source("{}")), std::string::npos) << code;
    // The index page accounts for the 2 and the HUD page for the 0: its only script is loaded by
    // src, and its inline style is not counted.
    EXPECT_NE(code.find("inline scripts: 2"), std::string::npos) << code;
    EXPECT_NE(code.find("inline scripts: 0"), std::string::npos) << code;
    // No file's text appears in the generated source, only compressed bytes.
    EXPECT_EQ(code.find("console.log"), std::string::npos);
}

TEST_F(AssetPackerTest, AnUnchangedBuildLeavesTheSourceUntouched) {
    write_build(kMainScripts);
    ASSERT_EQ(pack().exit_code, 0);
    const auto first = fs::last_write_time(output());
    // Moving the time back an hour makes a rewrite visible even where file times are coarse: a
    // second write would stamp the current time.
    fs::last_write_time(output(), first - std::chrono::hours(1));
    ASSERT_EQ(pack().exit_code, 0);
    EXPECT_EQ(fs::last_write_time(output()), first - std::chrono::hours(1));
}

struct BrokenBuild {
    const char* name;
    std::string index_head;
    const char* remove;  // a file of the build to delete, or ""
    const char* message;
};

TEST_F(AssetPackerTest, RefusesBuildsThatWouldBreakAPage) {
    // The message must name the resolved key, so the HUD page's relative "hud.js" is reported as
    // /hud.js. In the last case the empty head leaves the HUD script alone, hence "found 1".
    const BrokenBuild cases[] = {
        {"a missing bundle", "<script type=\"module\" src=\"/assets/index-Gone.js\"></script>", "",
         "/index.html loads /assets/index-Gone.js, which the build lacks"},
        {"a missing stylesheet", std::string(kMainScripts) + "<link rel=\"stylesheet\" href=\"/assets/x.css\">", "",
         "/index.html refers to /assets/x.css, which the build lacks"},
        {"a script from the network", "<script src=\"https://cdn.example/x.js\"></script>", "",
         "/index.html loads a script from outside the app: https://cdn.example/x.js"},
        {"no HUD page", kMainScripts, "hud.html", "the page build has no /hud.html"},
        {"no HUD script", kMainScripts, "hud.js", "/hud.html loads /hud.js, which the build lacks"},
        {"no main script", "", "", "expected one script per page, found 1"},
    };
    for (const BrokenBuild& c : cases) {
        // Starts each case from a complete build, so a file written or deleted for an earlier case
        // has no effect on this one.
        fs::remove_all(dist());
        write_build(c.index_head);
        // An empty name must be skipped, because joining it to dist() would name the build
        // directory itself.
        if (*c.remove != '\0') {
            fs::remove(dist() / c.remove);
        }
        const test::ProcessResult result = pack();
        EXPECT_EQ(result.exit_code, 1) << c.name;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << ": " << result.err;
        // The output is not cleared between cases, so a file written by one refused build would
        // also fail the cases after it.
        EXPECT_FALSE(fs::exists(output())) << c.name;
    }
}

}  // namespace
}  // namespace sonvar
