// The web pages packed into the program: each file of the page build as a Brotli stream, with the
// content-security hashes of the scripts. The table is read-only data; any thread may use it.
//
//   const AssetTable pages = AssetTable::packed();
//   std::optional<std::string> html = pages.get(AssetTable::page_key(request_path));
//   std::vector<std::string_view> hashes = pages.script_hashes("/hud.html");
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/perfect_hash.h"

namespace sonvar {

// The value of the `nonce` attribute of the HUD page's style element in the packed page. The asset
// server replaces every occurrence in an HTML page with the nonce it makes for that response and
// adds "'nonce-<value>'" to style-src. It is plain ASCII and never occurs elsewhere in a page.
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__SONVAR_STYLE_NONCE__";

// The page a request for "" or "/" means.
inline constexpr std::string_view INDEX_PAGE_KEY = "/index.html";

struct PackedAsset {
    std::string_view key;           // path in the page build with a leading "/"
    std::string_view content_type;  // e.g. "text/html; charset=utf-8"
    std::span<const unsigned char> brotli;
    std::size_t decoded_size;
};

struct PackedPageHashes {
    std::string_view page;  // key of an HTML page
    std::span<const std::string_view> inline_script_hashes;
};

// The data a packed table is made of; the build writes one such value (packed_pages.cpp).
struct PackedTableData {
    std::span<const PackedAsset> assets;  // in slot order of `asset_index`
    PerfectHashIndex asset_index;
    // "'sha256-<Base64>'": the main bundle's, then the HUD script's.
    std::span<const std::string_view> script_hashes;
    std::span<const PackedPageHashes> pages;  // in slot order of `page_index`
    PerfectHashIndex page_index;
};

class AssetTable {
public:
    // The table built into the program from the page build.
    [[nodiscard]] static AssetTable packed() noexcept;
    explicit AssetTable(const PackedTableData& data) noexcept : data_(&data) {}

    // The key a request path stands for: "" and "/" mean the index page, and a missing leading
    // "/" is added ("hud.html" -> "/hud.html"). Returns a view of `path` or of a constant where
    // that suffices; the result of a path without its "/" is built in `scratch`.
    [[nodiscard]] static std::string_view page_key(std::string_view path, std::string& scratch);

    // The entry of exactly this key, or null. Never allocates.
    [[nodiscard]] const PackedAsset* find(std::string_view key) const noexcept;
    // The decoded content of this key (decoded anew on every call), or nothing when the key is
    // not in the table. A stream that does not decode to its recorded size also gives nothing
    // and logs an error: it would mean a damaged binary.
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
    // The decoded page for a request path: get(page_key(path)).
    [[nodiscard]] std::optional<std::string> get_page(std::string_view path) const;

    // The hash sources to add to script-src when serving `page_key`: the two script hashes, then
    // that page's inline-script hashes (a key that is not an HTML page adds none).
    [[nodiscard]] std::vector<std::string_view> script_hashes(std::string_view page_key) const;

    // Every entry with its stored content, in table order.
    [[nodiscard]] std::span<const PackedAsset> assets() const noexcept { return data_->assets; }

private:
    const PackedTableData* data_;
};

// Decodes one stored stream; nothing when it is not a complete Brotli stream of `decoded_size`
// bytes.
[[nodiscard]] std::optional<std::string> decode_packed_asset(const PackedAsset& asset);

}  // namespace sonvar
