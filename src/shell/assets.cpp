/*
 * Turns a request path into the bytes of a front-end file kept compressed in constant data.
 * resolve_asset decodes the path and tries a short list of keys against an AssetSet; the first key
 * that lookup answers wins. EmbeddedAssets finds a key by binary search and decompresses it anew
 * on each call, so no cache is kept and its members stay as constructed. embedded_assets pairs the
 * table with the hash of the shared page script, which csp_hashes then reports for each page.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <brotli/decode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/log.h"
#include "base/text.h"
#include "shell/page_bridge.h"
#include "shell/shell.h"

namespace kestro_vadu::shell {
namespace {

constexpr std::string_view kTarget = "kestro_vadu_lib::shell";

// Decodes through a fixed block, so the unpacked size need not be known: 10000 bytes arrive as
// 4096, 4096 and 1808.
std::optional<std::string> decompress(const unsigned char* data, std::size_t size) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (st == nullptr) return std::nullopt;
    std::string out;
    std::array<std::uint8_t, 4096> block{};
    const std::uint8_t* next_in = data;
    std::size_t avail_in = size;
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (true) {
        std::uint8_t* next_out = block.data();
        std::size_t avail_out = block.size();
        // The decoder advances next_in and lowers avail_in itself, so the input carries over
        // between rounds while the output block starts afresh.
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(block.data()), block.size() - avail_out);
        // The whole input was handed over at the start, so a request for more can't be met and
        // ends the loop as success or an error does.
        if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    }
    BrotliDecoderDestroyInstance(st);
    // A stream that stops early (NEEDS_MORE_INPUT) is as damaged as one
    // that fails outright; trailing bytes after the stream are too.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Only the hash lists are taken over; entries_ is a view, so the table must outlive this object.
EmbeddedAssets::EmbeddedAssets(std::span<const AssetEntry> entries, std::vector<std::string> global_hashes,
                               std::map<std::string, std::vector<std::string>, std::less<>> page_hashes)
    : entries_(entries), global_hashes_(std::move(global_hashes)), page_hashes_(std::move(page_hashes)) {}

std::optional<std::string> EmbeddedAssets::lookup(std::string_view path) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    // The search gives the first path not less than the wanted one, which may be a different file
    // or the end.
    if (it == entries_.end() || it->path != path) return std::nullopt;
    return decompress(it->data, it->size);
}

std::vector<std::string> EmbeddedAssets::csp_hashes(std::string_view page_path) const {
    std::vector<std::string> out = global_hashes_;
    if (auto it = page_hashes_.find(page_path); it != page_hashes_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

// The views point into the table's own text, not into copies.
std::vector<std::string_view> EmbeddedAssets::paths() const {
    std::vector<std::string_view> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.path);
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%4" at the end is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = base::hex_digit_value(text[i + 1]);
            int lo = base::hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // With the loop's own step this passes the whole escape. Output is not decoded
                // again, so "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<ServedAsset> resolve_asset(const agent::AssetSet& assets, std::string_view request_path) {
    std::string_view raw = request_path;
    // Dropped before decoding, so a final "%2F" survives as part of the path.
    if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (path.empty()) path = "index.html";
    if (path.front() == '/') path.erase(0, 1);
    const std::string key = "/" + path;

    // "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and "/index.html". An unknown path
    // thus gets the entry page, and the returned key tells which file was served.
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        if (i > 0) base::log::debug(kTarget, "[UI] Asset {} not found, trying {}", candidates[i - 1], candidates[i]);
        if (auto bytes = assets.lookup(candidates[i])) return ServedAsset{candidates[i], std::move(*bytes)};
    }
    return std::nullopt;
}

std::string csp_script_hash(std::string_view script) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
    // 32 digest bytes make 4 * 11 = 44 characters, plus the terminating zero that EVP_EncodeBlock
    // writes but leaves out of n.
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::shared_ptr<const agent::AssetSet> embedded_assets() {
    // The page script is the one script every page runs besides its own.
    std::map<std::string, std::vector<std::string>, std::less<>> pages{{"/index.html", {}}};
    return std::make_shared<EmbeddedAssets>(
        embedded_asset_table(), std::vector<std::string>{csp_script_hash(page_script_body())}, std::move(pages));
}

bool is_html_path(std::string_view path) {
    return ends_with(path, ".html");
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},          {".svg", "image/svg+xml"},  {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},    {".gif", "image/gif"},
        {".webp", "image/webp"},       {".ico", "image/x-icon"},   {".json", "application/json"},
        {".woff2", "font/woff2"},      {".woff", "font/woff"},     {".ttf", "font/ttf"},
        {".wasm", "application/wasm"}, {".txt", "text/plain"},     {".map", "application/json"},
    };
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The order of the table doesn't matter: each ending includes its dot, so ".mjs" doesn't match
    // ".js". The comparison is case-sensitive, so "A.PNG" falls through to the default.
    for (const auto& [ext, type] : kTypes)
        if (ends_with(name, ext)) return type;
    return "application/octet-stream";
}

}  // namespace kestro_vadu::shell
