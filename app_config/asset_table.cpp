/*
 * Serves the packed pages by key, decoding them on demand. A request path becomes a key in
 * `page_key`, `find` turns that key into one slot through the perfect hash, and
 * `decode_packed_asset` expands the entry's stream into a fresh string. The calls change nothing
 * in the table, so they need no order among themselves.
 */
#include "app_config/asset_table.h"

#include <brotli/decode.h>

#include "core/log.h"

namespace sonvar {

namespace {
constexpr std::string_view LOG_TARGET = "sonvar_voice_lib::assets";
}

// The result can point into `path` or `scratch`, so both must outlive it and `scratch` must stay
// unchanged while it is used.
std::string_view AssetTable::page_key(std::string_view path, std::string& scratch) {
    if (path.empty() || path == "/") {
        return INDEX_PAGE_KEY;
    }
    if (path.front() == '/') {
        return path;
    }
    scratch.clear();
    scratch.push_back('/');
    scratch.append(path);
    return scratch;
}

const PackedAsset* AssetTable::find(std::string_view key) const noexcept {
    const std::span<const PackedAsset> assets = data_->assets;
    // With no entries `perfect_hash_slot` gives 0, which would index past the end.
    if (assets.empty()) {
        return nullptr;
    }
    const PackedAsset& candidate = assets[perfect_hash_slot(key, data_->asset_index, assets.size())];
    // An unknown key also hashes to some slot, so only this comparison tells a hit from a miss.
    return candidate.key == key ? &candidate : nullptr;
}

std::optional<std::string> decode_packed_asset(const PackedAsset& asset) {
    std::string out(asset.decoded_size, '\0');
    // In and out: the room in `out` going in, the bytes written coming back. A longer stream fails
    // for lack of room; a shorter one succeeds and is caught by the size check.
    std::size_t size = out.size();
    const BrotliDecoderResult result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                                               reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.decoded_size) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    const PackedAsset* asset = find(key);
    if (asset == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> decoded = decode_packed_asset(*asset);
    if (!decoded) {
        log_error(LOG_TARGET, "el recurso empaquetado {} está dañado", asset->key);
    }
    return decoded;
}

std::optional<std::string> AssetTable::get_page(std::string_view path) const {
    std::string scratch;
    return get(page_key(path, scratch));
}

std::vector<std::string_view> AssetTable::script_hashes(std::string_view page_key) const {
    std::vector<std::string_view> out(data_->script_hashes.begin(), data_->script_hashes.end());
    const std::span<const PackedPageHashes> pages = data_->pages;
    if (!pages.empty()) {
        const PackedPageHashes& entry = pages[perfect_hash_slot(page_key, data_->page_index, pages.size())];
        if (entry.page == page_key) {
            out.insert(out.end(), entry.inline_script_hashes.begin(), entry.inline_script_hashes.end());
        }
    }
    return out;
}

}  // namespace sonvar
