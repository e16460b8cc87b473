/*
 * Checks how a request path becomes the bytes of an embedded file, first with a small hand-made
 * set and then with the set built into the program. The hand-made files are compressed with Brotli
 * before they go in, because the asset set decompresses what it stores. Exact lookup, the fallback
 * from a request path to a key, the hashes of a page and the media types are checked apart, so a
 * failure points to one step. The real table is then compared with what its own entry page refers
 * to.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "shell/assets.h"
#include "shell/page_bridge.h"
#include "shell/shell.h"

namespace kestro_vadu::shell {
namespace {

// The variable n goes in as the room in out and comes back as the number of bytes written. Without
// the cut to n, the unused tail would be stored as part of the stream.
std::string brotli(const std::string& in) {
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
    std::size_t n = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                      reinterpret_cast<const std::uint8_t*>(in.data()), &n,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(n);
    return out;
}

// A small asset set: the entry page, one script, one nested page, and one
// file whose stored stream is damaged.
class SmallSet : public ::testing::Test {
protected:
    void SetUp() override {
        add("/assets/app.js", "console.log(1)");
        add("/assets/a b.css", "body{}");
        add("/broken.txt", "", true);
        add("/docs/index.html", "<p>docs</p>");
        add("/index.html", "<html>entry</html>");
        add("/settings.html", "<p>settings</p>");
        // The entries point into stored_, so they are made after the last add: a push_back that
        // moves the strings to new memory would leave earlier pointers dangling.
        for (std::size_t i = 0; i < stored_.size(); ++i)
            entries_.push_back(
                {paths_[i], reinterpret_cast<const unsigned char*>(stored_[i].data()), stored_[i].size()});
        // The add calls are not in key order: the space in "/assets/a b.css" sorts before the
        // first p of "/assets/app.js".
        std::sort(entries_.begin(), entries_.end(),
                  [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; });
        set_ = std::make_unique<EmbeddedAssets>(entries_, std::vector<std::string>{"'sha256-global'"},
                                                std::map<std::string, std::vector<std::string>, std::less<>>{
                                                    {"/index.html", {}}, {"/settings.html", {"'sha256-own'"}}});
    }
    void add(std::string path, const std::string& content, bool damaged = false) {
        // Empty content becomes 100 letters x before packing. A damaged entry then keeps the first
        // half of its stream, which ends too early to decompress.
        std::string packed = brotli(content.empty() ? std::string(100, 'x') : content);
        if (damaged) packed.resize(packed.size() / 2);
        paths_.push_back(std::move(path));
        stored_.push_back(std::move(packed));
    }
    std::vector<std::string> paths_, stored_;
    std::vector<AssetEntry> entries_;
    std::unique_ptr<EmbeddedAssets> set_;
};

// The set has an entry page, so even a request that matches nothing gets an answer. "/docs/" loses
// its slash, finds no key "/docs" and ends at "/docs/index.html".
TEST_F(SmallSet, request_paths_resolve_through_the_fallback_chain) {
    const struct {
        const char* request;
        const char* served;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/app.js", "/assets/app.js"},
        {"/assets/app.js/", "/assets/app.js"},     // one trailing slash is dropped
        {"/assets/a%20b.css", "/assets/a b.css"},  // percent-decoded
        {"/settings", "/settings.html"},           // + ".html"
        {"/docs", "/docs/index.html"},             // + "/index.html"
        {"/docs/", "/docs/index.html"},
        {"/nothing/here", "/index.html"},   // entry page last
        {"/Assets/App.js", "/index.html"},  // letter case matters
        {"/broken.txt", "/index.html"},     // a damaged stream counts as missing
        {"/assets/%zz.js", "/index.html"},  // a bad escape stays literal
    };
    for (const auto& c : cases) {
        auto served = resolve_asset(*set_, c.request);
        ASSERT_TRUE(served.has_value()) << c.request;
        EXPECT_EQ(served->key, c.served) << c.request;
    }
    EXPECT_EQ(resolve_asset(*set_, "/settings")->bytes, "<p>settings</p>");
}

TEST_F(SmallSet, lookups_give_fresh_equal_copies) {
    auto a = set_->lookup("/assets/app.js");
    auto b = set_->lookup("/assets/app.js");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, "console.log(1)");
    EXPECT_EQ(*a, *b);
    // Both results are still alive here, so different addresses mean two separate buffers.
    EXPECT_NE(a->data(), b->data());
    EXPECT_FALSE(set_->lookup("assets/app.js"));  // keys start with "/"
}

// A page without a list of its own, known or unknown, still gets the global hashes.
TEST_F(SmallSet, page_hashes_are_the_global_list_then_the_page_list) {
    EXPECT_EQ(set_->csp_hashes("/index.html"), std::vector<std::string>{"'sha256-global'"});
    EXPECT_EQ(set_->csp_hashes("/settings.html"), (std::vector<std::string>{"'sha256-global'", "'sha256-own'"}));
    EXPECT_EQ(set_->csp_hashes("/unknown.html"), std::vector<std::string>{"'sha256-global'"});
}

TEST(AssetServing, without_an_entry_page_a_missing_file_is_not_found) {
    const std::string packed = brotli("x");
    const AssetEntry only[] = {{"/a.js", reinterpret_cast<const unsigned char*>(packed.data()), packed.size()}};
    // Declared after packed and the entry table, so the bytes it refers to outlive it.
    EmbeddedAssets set(only, {}, {});
    EXPECT_TRUE(resolve_asset(set, "/a.js"));
    EXPECT_FALSE(resolve_asset(set, "/b.js"));
}

TEST(AssetServing, media_types_follow_the_file_name) {
    EXPECT_EQ(mime_type_for("/index.html"), "text/html");
    EXPECT_EQ(mime_type_for("/assets/index-x.js"), "text/javascript");
    EXPECT_EQ(mime_type_for("/assets/index-x.css"), "text/css");
    EXPECT_EQ(mime_type_for("/assets/pdf-x.svg"), "image/svg+xml");
    EXPECT_EQ(mime_type_for("/assets/html"), "application/octet-stream");
    EXPECT_TRUE(is_html_path("/index.html"));
    EXPECT_FALSE(is_html_path("/index.htm"));
}

// The set built into this program: sorted, decompressible, and every file
// the entry page names is in it.
TEST(EmbeddedFrontEnd, the_entry_page_and_everything_it_loads_are_embedded) {
    auto set = embedded_assets();
    auto index = set->lookup("/index.html");
    ASSERT_TRUE(index.has_value());
    const std::set<std::string> paths = [] {
        std::set<std::string> p;
        for (const auto& e : embedded_asset_table()) p.insert(std::string(e.path));
        return p;
    }();
    // Matches double-quoted addresses that start with a slash; a full https address is left out of
    // the check.
    const std::regex ref(R"re((?:src|href)="(/[^"]+)")re");
    for (std::sregex_iterator it(index->begin(), index->end(), ref), end; it != end; ++it) {
        const std::string path = (*it)[1];
        EXPECT_TRUE(paths.count(path) == 1) << path << " is named by the entry page but not embedded";
        // Being in the table does not show that the stream unpacks; the lookup does.
        EXPECT_TRUE(set->lookup(path).has_value()) << path;
    }
    std::string previous;
    for (const auto& e : embedded_asset_table()) {
        // Strictly less also rules out two entries with the same path.
        EXPECT_LT(previous, std::string(e.path)) << "the table must be sorted";
        previous = std::string(e.path);
    }
    // The page script is the one global hash.
    EXPECT_EQ(set->csp_hashes("/index.html"), std::vector<std::string>{csp_script_hash(page_script_body())});
}

TEST(EmbeddedFrontEnd, script_hashes_are_in_the_policy_source_form) {
    const std::string h = csp_script_hash("alert(1)");
    // 8 characters for the opening quote and "sha256-", 44 for the 32 hash bytes in Base64, 1 for
    // the closing quote.
    EXPECT_EQ(h.size(), 53u);
    EXPECT_EQ(h, "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='");
}

}  // namespace
}  // namespace kestro_vadu::shell
