// The packed page table against the page build it was made from (SONVAR_UI_DIST).
#include "app_config/asset_table.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace sonvar {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string, so callers that depend on content check for it.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Works out the hash from the script's bytes, independently of the packed table, so the two can be
// compared. EXPECT is used because the ASSERT macros need a function that returns void.
std::string expected_hash_source(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr), 1);
    unsigned char base64[64];
    const int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

// The main bundle is what the built index page loads as its module script.
std::string main_bundle_key(const std::string& index_html) {
    // Searching for src from the module tag onwards skips scripts that come before it. The 5 is
    // the length of src=" and the key runs up to the closing quote, so src="/assets/index-AbC.js"
    // gives /assets/index-AbC.js. The caller checks the shape of the result.
    const std::size_t tag = index_html.find("<script type=\"module\"");
    EXPECT_NE(tag, std::string::npos);
    const std::size_t src = index_html.find("src=\"", tag) + 5;
    return index_html.substr(src, index_html.find('"', src) - src);
}

const fs::path DIST = SONVAR_UI_DIST;

TEST(AssetTable, EveryFileOfThePageBuildDecodesByteForByte) {
    const AssetTable table = AssetTable::packed();
    std::set<std::string> built;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(DIST)) {
        if (entry.is_regular_file()) {
            // Built in place: g++ 12 at -O3 sees a false overlap in "/" + std::string&&.
            std::string key = "/";
            // Table keys are the path below the build root with forward slashes and one leading
            // slash: assets/a.js becomes /assets/a.js.
            key += fs::relative(entry.path(), DIST).generic_string();
            built.insert(std::move(key));
        }
    }
    std::set<std::string> packed;
    for (const PackedAsset& asset : table.assets()) {
        packed.emplace(asset.key);
        // The leading slash has to go before joining, as an absolute right-hand path would replace
        // DIST.
        const std::string file = read_file(DIST / asset.key.substr(1));
        const std::optional<std::string> decoded = table.get(asset.key);
        ASSERT_TRUE(decoded.has_value()) << asset.key;
        EXPECT_EQ(decoded->size(), asset.decoded_size) << asset.key;
        EXPECT_TRUE(*decoded == file) << asset.key << " differs from the built file";
        // Brotli can make tiny or incompressible files slightly larger, so up to 7 bytes of growth
        // are accepted.
        EXPECT_LT(asset.brotli.size(), file.size() + 8) << asset.key;
        // Compares addresses: find() must return the table's own entry, which is why the loop
        // binds by reference.
        EXPECT_EQ(table.find(asset.key), &asset);
    }
    // Comparing whole sets catches both a built file that was not packed and a packed key with no
    // file behind it.
    EXPECT_EQ(packed, built);
    for (const char* key : {"/index.html", "/hud.html", "/hud.js"}) {
        EXPECT_TRUE(packed.contains(key)) << key;
    }
}

TEST(AssetTable, ContentTypesCarryTheirCharset) {
    const AssetTable table = AssetTable::packed();
    EXPECT_EQ(table.find("/index.html")->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(table.find("/hud.js")->content_type, "text/javascript; charset=utf-8");
}

TEST(AssetTable, ScriptHashesAreTheMainBundleThenTheHudScript) {
    const AssetTable table = AssetTable::packed();
    const std::string bundle_key = main_bundle_key(*table.get("/index.html"));
    ASSERT_TRUE(bundle_key.starts_with("/assets/index-") && bundle_key.ends_with(".js")) << bundle_key;

    const std::vector<std::string_view> hashes = table.script_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(hashes[0], expected_hash_source(*table.get(bundle_key)));
    EXPECT_EQ(hashes[1], expected_hash_source(*table.get("/hud.js")));
    for (const std::string_view hash : hashes) {
        // The length is 8 for the opening quote and "sha256-", 44 for the base64 of 32 bytes, and
        // 1 for the closing quote. A 32-byte digest always ends in a single padding sign, hence
        // the "='" ending.
        EXPECT_EQ(hash.size(), 53u) << hash;
        EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='")) << hash;
    }
    // Neither page has inline scripts, and a key that is no page gets the two alone.
    for (const std::string_view key : {"/hud.html", "/hud.js", "/nothing"}) {
        EXPECT_EQ(table.script_hashes(key), hashes) << key;
    }
}

TEST(AssetTable, RequestPathsMapToTheirPage) {
    const AssetTable table = AssetTable::packed();
    const std::optional<std::string> index = table.get("/index.html");
    // Without this check, two empty results would compare equal below and prove nothing.
    ASSERT_TRUE(index.has_value());
    // Unlike find(), get_page() takes an empty path or "/" as the index page and supplies a
    // missing leading slash.
    EXPECT_EQ(table.get_page(""), index);
    EXPECT_EQ(table.get_page("/"), index);
    EXPECT_EQ(table.get_page("hud.html"), table.get("/hud.html"));
    EXPECT_EQ(table.get_page("/hud.js"), table.get("/hud.js"));
}

// The asset server finds the placeholder it replaces in the built HUD page.
TEST(AssetTable, HudStyleCarriesTheNoncePlaceholder) {
    const std::optional<std::string> hud = AssetTable::packed().get("/hud.html");
    ASSERT_TRUE(hud.has_value());
    EXPECT_NE(hud->find("<style nonce=\"" + std::string(STYLE_NONCE_PLACEHOLDER) + "\">"), std::string::npos);
}

TEST(AssetTable, KeysMatchExactly) {
    using namespace std::string_view_literals;
    const AssetTable table = AssetTable::packed();
    // Near misses of real keys. The sv suffix keeps the text after the embedded NUL: "/hud.js\0x"
    // is 9 characters long, whereas a plain C string would stop at the valid key "/hud.js".
    for (const std::string_view key :
         {""sv, "/"sv, "index.html"sv, "/index.htm"sv, "/index.html "sv, "/INDEX.HTML"sv, "/index.html/"sv,
          "//index.html"sv, "/hud.js\0x"sv, "/assets/"sv, "/missing.png"sv}) {
        EXPECT_EQ(table.find(key), nullptr) << key;
        EXPECT_FALSE(table.get(key).has_value()) << key;
    }
}

// A damaged stream or a wrong recorded size is refused, never returned as a page.
TEST(AssetTable, DamagedStreamsDecodeToNothing) {
    // The reference is used after the temporary table is gone, so this relies on packed entries
    // living outside the AssetTable object.
    const PackedAsset& real = *AssetTable::packed().find("/index.html");
    // Cuts the last 3 bytes, so the stream ends before it is complete.
    const PackedAsset truncated{real.key, real.content_type, real.brotli.first(real.brotli.size() - 3),
                                real.decoded_size};
    // Here and in the next entry the stream is intact and only the recorded size is off by one, so
    // the size check alone has to refuse them.
    const PackedAsset too_short{real.key, real.content_type, real.brotli, real.decoded_size - 1};
    const PackedAsset too_long{real.key, real.content_type, real.brotli, real.decoded_size + 1};
    for (const PackedAsset* asset : {&truncated, &too_short, &too_long}) {
        EXPECT_FALSE(decode_packed_asset(*asset).has_value());
    }
}

// The program carries the pages compressed only: the built index page is nowhere in its bytes.
TEST(AssetTable, NoUncompressedCopyInTheProgram) {
    // On Linux this path is the running test binary, which has the packed table linked into it.
    const std::string program = read_file("/proc/self/exe");
    ASSERT_FALSE(program.empty());
    for (const char* key : {"/index.html", "/hud.html"}) {
        const std::string page = read_file(DIST / (key + 1));
        // An empty pattern matches at the very start of any range, so a page that could not be
        // read must stop the test here.
        ASSERT_GT(page.size(), 100u);
        const std::boyer_moore_horspool_searcher searcher(page.begin(), page.end());
        EXPECT_EQ(std::search(program.begin(), program.end(), searcher), program.end()) << key;
    }
}

TEST(PerfectHash, PlacesEveryKeySetOnDistinctSlots) {
    // A fixed seed gives the same keys on every run, so a failure can be repeated.
    std::mt19937_64 random(7);
    // The sizes include the edge cases of no keys, which must still give a layout, and a single
    // key.
    for (std::size_t n : {0u, 1u, 2u, 5u, 6u, 17u, 64u, 300u}) {
        std::vector<std::string> owned;
        for (std::size_t i = 0; i < n; ++i) {
            owned.push_back("/assets/chunk-" + std::to_string(random()) + ".js");
        }
        // The views point into the owned strings, so they are taken only once that vector has
        // stopped growing.
        const std::vector<std::string_view> keys(owned.begin(), owned.end());
        const std::optional<PerfectHashLayout> layout = build_perfect_hash(keys);
        ASSERT_TRUE(layout.has_value()) << n;
        const PerfectHashIndex index{layout->seed, layout->buckets};
        std::set<std::size_t> slots;
        for (std::size_t i = 0; i < n; ++i) {
            // The lookup used at run time must agree with the slot the builder recorded, given
            // only the seed and the buckets.
            EXPECT_EQ(perfect_hash_slot(keys[i], index, n), layout->slot_of[i]);
            EXPECT_LT(layout->slot_of[i], n);
            slots.insert(layout->slot_of[i]);
        }
        // n distinct slots, each below n, mean that every slot is used exactly once: no collisions
        // and no gaps.
        EXPECT_EQ(slots.size(), n);
    }
}

// Inline-script hashes of a page follow the two script hashes; other pages do not get them.
TEST(AssetTable, InlineHashesBelongToTheirPageOnly) {
    static constexpr std::string_view scripts[] = {"'sha256-a'", "'sha256-b'"};
    static constexpr std::string_view inline_hashes[] = {"'sha256-inline'"};
    static constexpr std::string_view keys[] = {"/a.html", "/b.html"};
    static const std::optional<PerfectHashLayout> layout = build_perfect_hash(keys);
    ASSERT_TRUE(layout.has_value());
    std::vector<PackedPageHashes> pages(2);
    // Pages are looked up by their hash slot, so each entry must sit where the layout put its key.
    // In plain key order, a lookup could land on the other page's entry.
    pages[layout->slot_of[0]] = {"/a.html", inline_hashes};
    pages[layout->slot_of[1]] = {"/b.html", {}};
    const PackedTableData data{.assets = {},
                               .asset_index = {},
                               .script_hashes = scripts,
                               .pages = pages,
                               .page_index = {layout->seed, layout->buckets}};
    const AssetTable table(data);
    EXPECT_EQ(table.script_hashes("/a.html"),
              (std::vector<std::string_view>{"'sha256-a'", "'sha256-b'", "'sha256-inline'"}));
    EXPECT_EQ(table.script_hashes("/b.html"), (std::vector<std::string_view>{"'sha256-a'", "'sha256-b'"}));
    // Pages and assets have separate indexes: a key known as a page is still not found when the
    // asset list is empty.
    EXPECT_EQ(table.find("/a.html"), nullptr);
}

}  // namespace
}  // namespace sonvar
