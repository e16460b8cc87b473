/*
 * Extends a content-security policy for one page and makes the nonce for it. amend_csp splits the
 * policy into directives, appends the hashes and the nonce, and joins the parts again in their
 * first order, with any added directive at the end. The same nonce has to reach both the policy
 * and the page's inline tags, or the browser refuses them.
 */
#include "shell/csp.h"

#include <optional>
#include <utility>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/text.h"

namespace kestro_vadu::shell {
namespace {

struct Directive {
    std::string name;     // lower case
    std::string sources;  // the rest, trimmed
};

std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> out;
    std::size_t start = 0;
    // At the last part end equals the size, so start becomes size + 1 and the loop stops. Empty
    // parts, as after a closing ";", are skipped.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view part = base::trim(policy.substr(start, end - start));
        if (!part.empty()) {
            std::size_t sp = part.find_first_of(" \t");
            Directive d;
            d.name = base::ascii_lower(part.substr(0, sp));
            if (sp != std::string_view::npos) d.sources = std::string(base::trim(part.substr(sp)));
            out.push_back(std::move(d));
        }
        start = end + 1;
    }
    return out;
}

// Gives the first match, the one browsers obey when a directive is repeated.
Directive* find(std::vector<Directive>& ds, std::string_view name) {
    for (auto& d : ds)
        if (d.name == name) return &d;
    return nullptr;
}

void add_sources(std::vector<Directive>& ds, std::string_view name, const std::vector<std::string>& sources) {
    Directive* d = find(ds, name);
    if (d == nullptr) {
        const Directive* def = find(ds, "default-src");
        // The sources are copied into the new element before the vector grows, since growth may
        // leave def dangling; d is fetched afterwards for the same reason.
        ds.push_back({std::string(name), def != nullptr && !def->sources.empty() ? def->sources : "'self'"});
        d = &ds.back();
    }
    for (const auto& s : sources) {
        if (!d->sources.empty()) d->sources += ' ';
        d->sources += s;
    }
}

}  // namespace

std::string amend_csp(std::string_view policy, const std::vector<std::string>& script_hashes, std::string_view nonce) {
    auto ds = parse_policy(policy);
    const std::string nonce_source = "'nonce-" + std::string(nonce) + "'";
    std::vector<std::string> script = script_hashes;
    script.push_back(nonce_source);
    add_sources(ds, "script-src", script);
    add_sources(ds, "style-src", {nonce_source});
    std::string out;
    for (const auto& d : ds) {
        if (!out.empty()) out += "; ";
        out += d.name;
        if (!d.sources.empty()) out += ' ' + d.sources;
    }
    return out;
}

std::string make_csp_nonce() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        // Without the random source there is no unpredictable nonce; a page
        // with inline code must then fail rather than run.
        return "unavailable";
    }
    // 16 bytes make 24 characters, plus the terminating zero.
    unsigned char b64[25];
    const int n = EVP_EncodeBlock(b64, raw, sizeof raw);
    return std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
}

}  // namespace kestro_vadu::shell
