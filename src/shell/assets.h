#pragma once
// The front end's built files, compressed into the program, and the rules by
// which the asset scheme answers a request path from them.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app_context.h"

namespace kestro_vadu::shell {

// One embedded file: its path ("/index.html", compared exactly) and one
// complete brotli stream of its bytes, both in constant data.
struct AssetEntry {
    std::string_view path;
    const unsigned char* data;
    std::size_t size;
};

class EmbeddedAssets final : public agent::AssetSet {
public:
    // Entries must be sorted by path (the generated table is).
    EmbeddedAssets(std::span<const AssetEntry> entries, std::vector<std::string> global_hashes,
                   std::map<std::string, std::vector<std::string>, std::less<>> page_hashes);

    // A fresh, fully decompressed copy of the file; none when no entry has
    // exactly that path or its stream does not decompress.
    std::optional<std::string> lookup(std::string_view path) const override;

    // The content-security hashes of a page: the global list, then the
    // page's own list.
    std::vector<std::string> csp_hashes(std::string_view page_path) const override;

    std::size_t size() const { return entries_.size(); }
    std::vector<std::string_view> paths() const;

private:
    std::span<const AssetEntry> entries_;
    std::vector<std::string> global_hashes_;
    std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// The table generated at build time from the front end's output folder.
std::span<const AssetEntry> embedded_asset_table();

// The hash, in the policy's source form ("'sha256-...'"), of a script.
std::string csp_script_hash(std::string_view script);

// An answer of the asset scheme: the key that was served and its bytes.
struct ServedAsset {
    std::string key;
    std::string bytes;
};

// The serving rules: one trailing "/" dropped, percent-decoding, the empty
// path as "index.html", then the key, key + ".html", key + "/index.html" and
// finally "/index.html". None only when even the entry page is missing.
std::optional<ServedAsset> resolve_asset(const agent::AssetSet& assets, std::string_view request_path);

// The media type the scheme answers for a file name.
std::string_view mime_type_for(std::string_view path);

// True for the pages that get the content-security policy as a header.
bool is_html_path(std::string_view path);

// Percent-decoding; an escape that is not two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace kestro_vadu::shell
