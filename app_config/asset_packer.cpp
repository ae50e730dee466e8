// asset_packer <page build folder> <output.cpp>
//
// Build-time tool: packs every file of the page build into a C++ source that defines the
// program's packed page table (PACKED_PAGES): each file compressed with Brotli at the highest
// quality, a perfect-hash index over the keys, the SHA-256 hash sources of the scripts the pages
// load (the main page's, then the HUD page's) and of each page's inline scripts. It checks that
// every script and stylesheet a page refers to is in the build, so a broken build fails here and
// not in front of the user.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "app_config/perfect_hash.h"

namespace fs = std::filesystem;

namespace {

// The pages, in the order their scripts' hashes are listed.
constexpr std::string_view PAGES[] = {"/index.html", "/hud.html"};

struct Asset {
    std::string key;
    std::string content_type;
    std::string data;
    std::string brotli;
};

struct ScriptTag {
    std::optional<std::string> src;  // none: an inline script
    std::string body;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "asset_packer: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string content_type_of(std::string_view key) {
    struct Row {
        std::string_view extension;
        std::string_view type;
    };
    // Text types carry their charset: without it WebKit decodes a page as windows-1252.
    static constexpr Row ROWS[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
    };
    for (const Row& row : ROWS) {
        if (ends_with(key, row.extension)) {
            return std::string(row.type);
        }
    }
    return "application/octet-stream";
}

std::string brotli_compress(const std::string& data, bool text) {
    int lgwin = BROTLI_MIN_WINDOW_BITS;
    while (lgwin < BROTLI_MAX_WINDOW_BITS && (std::size_t{1} << lgwin) - 16 < data.size()) {
        ++lgwin;
    }
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, lgwin, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                              reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
        fail("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string csp_sha256(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr) != 1) {
        fail("SHA-256 failed");
    }
    unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        bool same = true;
        for (std::size_t j = 0; j < needle.size() && same; ++j) {
            same = lower(text[i + j]) == needle[j];
        }
        if (same) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The value of attribute `name` in a start tag's text, if present.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
    std::size_t at = 0;
    while ((at = find_ci(tag, name, at)) != std::string_view::npos) {
        const bool starts_word = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' || tag[at - 1] == '\n');
        std::size_t p = at + name.size();
        at = p;
        if (!starts_word || p >= tag.size() || tag[p] != '=') {
            continue;
        }
        ++p;
        if (p < tag.size() && (tag[p] == '"' || tag[p] == '\'')) {
            const char quote = tag[p];
            const std::size_t end = tag.find(quote, p + 1);
            if (end == std::string_view::npos) {
                return std::nullopt;
            }
            return std::string(tag.substr(p + 1, end - p - 1));
        }
        std::size_t end = p;
        while (end < tag.size() && tag[end] != ' ' && tag[end] != '>' && tag[end] != '\t' && tag[end] != '\n') {
            ++end;
        }
        return std::string(tag.substr(p, end - p));
    }
    return std::nullopt;
}

// The start tags named `tag_name` in a page, with the text up to their end tag for scripts.
std::vector<std::pair<std::string, std::string>> tags(std::string_view html, std::string_view tag_name, bool with_body) {
    std::vector<std::pair<std::string, std::string>> out;
    // Appended rather than concatenated: g++ 12 at -O3 warns falsely (-Wrestrict) on "<" + string.
    std::string open("<");
    open.append(tag_name);
    std::string close("</");
    close.append(tag_name);
    std::size_t at = 0;
    while ((at = find_ci(html, open, at)) != std::string_view::npos) {
        const std::size_t after = at + open.size();
        if (after < html.size() && html[after] != ' ' && html[after] != '>' && html[after] != '\n' &&
            html[after] != '\t') {
            at = after;
            continue;
        }
        const std::size_t end = html.find('>', after);
        if (end == std::string_view::npos) {
            fail("unterminated <" + std::string(tag_name) + "> tag");
        }
        std::string body;
        at = end + 1;
        if (with_body) {
            const std::size_t closing = find_ci(html, close, at);
            if (closing == std::string_view::npos) {
                fail("unterminated <" + std::string(tag_name) + "> element");
            }
            body = std::string(html.substr(at, closing - at));
            at = closing;
        }
        out.emplace_back(std::string(html.substr(after, end - after)), std::move(body));
    }
    return out;
}

// A page-relative or absolute reference to a file of the build, as a key; none for anything else.
std::optional<std::string> local_key(std::string_view page_key, std::string_view reference) {
    if (reference.empty() || reference.find(':') != std::string_view::npos || reference.starts_with("//")) {
        return std::nullopt;
    }
    if (reference.front() == '/') {
        return std::string(reference);
    }
    const std::size_t slash = page_key.rfind('/');
    std::string key(page_key.substr(0, slash + 1));
    key.append(reference.starts_with("./") ? reference.substr(2) : reference);
    return key;
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

void write_bytes(std::ostream& out, std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << (i % 24 == 0 ? "\n    " : "") << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
}

void write_index(std::ostream& out, std::string_view name, const sonvar::PerfectHashLayout& layout) {
    out << "constexpr Displacement " << name << "_BUCKETS[] = {";
    for (const sonvar::Displacement& d : layout.buckets) {
        out << "{" << d.d0 << "u, " << d.d1 << "u}, ";
    }
    if (layout.buckets.empty()) {
        out << "{0u, 0u}";
    }
    out << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fail("usage: asset_packer <page build folder> <output.cpp>");
    }
    const fs::path root = argv[1];
    const fs::path output = argv[2];

    std::vector<Asset> assets;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        Asset asset;
        asset.key = "/" + fs::relative(entry.path(), root).generic_string();
        asset.content_type = content_type_of(asset.key);
        asset.data = read_file(entry.path());
        const bool text = asset.content_type.starts_with("text/") ||
                          asset.content_type.starts_with("application/json") || asset.content_type == "image/svg+xml";
        asset.brotli = brotli_compress(asset.data, text);
        assets.push_back(std::move(asset));
    }
    std::ranges::sort(assets, {}, &Asset::key);
    const auto find = [&](std::string_view key) -> const Asset* {
        const auto it = std::ranges::find(assets, key, &Asset::key);
        return it == assets.end() ? nullptr : &*it;
    };

    // Script hashes: the external scripts the pages load, in page and document order; inline
    // script hashes per page. Every script and stylesheet a page refers to must be in the build.
    std::vector<std::string> script_hashes;
    std::vector<std::string> hashed_keys;
    std::vector<std::pair<std::string, std::vector<std::string>>> page_hashes;
    for (const std::string_view page : PAGES) {
        const Asset* html = find(page);
        if (html == nullptr) {
            fail("the page build has no " + std::string(page));
        }
        std::vector<std::string> inline_hashes;
        for (const auto& [tag, body] : tags(html->data, "script", true)) {
            const std::optional<std::string> src = attribute(tag, "src");
            if (!src) {
                inline_hashes.push_back(csp_sha256(body));
                continue;
            }
            const std::optional<std::string> key = local_key(page, *src);
            if (!key) {
                fail(std::string(page) + " loads a script from outside the app: " + *src);
            }
            const Asset* script = find(*key);
            if (script == nullptr) {
                fail(std::string(page) + " loads " + *key + ", which the build lacks");
            }
            if (std::ranges::find(hashed_keys, *key) == hashed_keys.end()) {
                hashed_keys.push_back(*key);
                script_hashes.push_back(csp_sha256(script->data));
            }
        }
        for (const auto& [tag, body] : tags(html->data, "link", false)) {
            const std::optional<std::string> href = attribute(tag, "href");
            const std::optional<std::string> key = href ? local_key(page, *href) : std::nullopt;
            if (key && find(*key) == nullptr) {
                fail(std::string(page) + " refers to " + *key + ", which the build lacks");
            }
        }
        page_hashes.emplace_back(std::string(page), std::move(inline_hashes));
    }
    if (script_hashes.size() != std::size(PAGES)) {
        fail("expected one script per page, found " + std::to_string(script_hashes.size()));
    }

    std::vector<std::string_view> asset_keys;
    for (const Asset& asset : assets) {
        asset_keys.push_back(asset.key);
    }
    std::vector<std::string_view> page_keys;
    for (const auto& [page, hashes] : page_hashes) {
        page_keys.push_back(page);
    }
    const std::optional<sonvar::PerfectHashLayout> asset_layout = sonvar::build_perfect_hash(asset_keys);
    const std::optional<sonvar::PerfectHashLayout> page_layout = sonvar::build_perfect_hash(page_keys);
    if (!asset_layout || !page_layout) {
        fail("no perfect hash found for the keys");
    }

    std::ostringstream out;
    out << "// Generated by asset_packer from the page build. Do not edit.\n"
           "#include \"app_config/asset_table.h\"\n\n"
           "namespace sonvar {\nnamespace {\n\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        out << "// " << assets[i].key << ": " << assets[i].data.size() << " bytes, " << assets[i].brotli.size()
            << " compressed\nconstexpr unsigned char ASSET_" << i << "[] = {";
        write_bytes(out, assets[i].brotli);
        out << "\n};\n\n";
    }
    std::vector<std::size_t> by_slot(assets.size());
    for (std::size_t i = 0; i < assets.size(); ++i) {
        by_slot[asset_layout->slot_of[i]] = i;
    }
    out << "constexpr PackedAsset ASSETS[] = {\n";
    for (const std::size_t i : by_slot) {
        out << "    {" << cpp_string(assets[i].key) << ", " << cpp_string(assets[i].content_type) << ", ASSET_" << i
            << ", " << assets[i].data.size() << "},\n";
    }
    out << "};\n";
    write_index(out, "ASSET", *asset_layout);

    out << "constexpr std::string_view SCRIPT_HASHES[] = {\n";
    for (std::size_t i = 0; i < script_hashes.size(); ++i) {
        out << "    " << cpp_string(script_hashes[i]) << ",  // " << hashed_keys[i] << "\n";
    }
    out << "};\n";
    std::vector<std::size_t> pages_by_slot(page_hashes.size());
    for (std::size_t i = 0; i < page_hashes.size(); ++i) {
        pages_by_slot[page_layout->slot_of[i]] = i;
        if (page_hashes[i].second.empty()) {
            continue;
        }
        out << "constexpr std::string_view PAGE_" << i << "_INLINE[] = {";
        for (const std::string& hash : page_hashes[i].second) {
            out << cpp_string(hash) << ", ";
        }
        out << "};\n";
    }
    out << "constexpr PackedPageHashes PAGES[] = {\n";
    for (const std::size_t i : pages_by_slot) {
        out << "    {" << cpp_string(page_hashes[i].first) << ", ";
        if (page_hashes[i].second.empty()) {
            out << "{}";
        } else {
            out << "PAGE_" << i << "_INLINE";
        }
        out << "},  // inline scripts: " << page_hashes[i].second.size() << "\n";
    }
    out << "};\n";
    write_index(out, "PAGE", *page_layout);

    out << "\nconstexpr PackedTableData PACKED_PAGES{\n"
           "    .assets = ASSETS,\n"
           "    .asset_index = {"
        << asset_layout->seed << "u, std::span<const Displacement>(ASSET_BUCKETS, " << asset_layout->buckets.size()
        << ")},\n"
           "    .script_hashes = SCRIPT_HASHES,\n"
           "    .pages = PAGES,\n"
           "    .page_index = {"
        << page_layout->seed << "u, std::span<const Displacement>(PAGE_BUCKETS, " << page_layout->buckets.size()
        << ")},\n"
           "};\n\n"
           "}  // namespace\n\n"
           "AssetTable AssetTable::packed() noexcept { return AssetTable(PACKED_PAGES); }\n\n"
           "}  // namespace sonvar\n";

    // Written only when it changes, so an unchanged page build recompiles nothing.
    const std::string text = out.str();
    if (fs::exists(output) && read_file(output) == text) {
        return 0;
    }
    const fs::path temporary = output.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file) {
            fail("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, output);
    return 0;
}
