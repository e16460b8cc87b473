/*
 * Decides whether a page may call a command. PermissionSet::allows looks at denials first, then
 * searches the command's grants for one whose webview or window patterns fit by glob_match, and
 * last weighs the result by whether the command belongs to a plugin or to the agent. Neither
 * function changes any state, so the answer depends only on the set and the arguments.
 */
#include "agent/app_context.h"

#include <algorithm>

#include <fmt/format.h>

namespace kestro_vadu::agent {

// The pattern must cover the whole text. Only the latest star is remembered: on a mismatch it
// takes one more character and matching resumes behind it. For "a*bc" and "abbc" the star first
// takes nothing, c then fails against the second b, the star takes the first b, and "bc" fits the
// rest.
bool glob_match(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0;
    std::size_t star_p = std::string_view::npos, star_t = 0;
    auto class_match = [&](std::size_t& pp, char c) -> std::optional<bool> {
        // pp points at '['; on success leaves pp after ']'.
        std::size_t i = pp + 1;
        bool negate = false;
        if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
            negate = true;
            ++i;
        }
        bool matched = false;
        bool first = true;
        // A "]" right after the opening bracket or the negation sign is an ordinary member, so
        // "[]a]" matches "]" or "a".
        while (i < pattern.size() && (first || pattern[i] != ']')) {
            first = false;
            char lo = pattern[i];
            // A dash forms a range only with a character other than "]" behind it; "[a-]"
            // therefore matches "a" or "-".
            if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
                if (lo <= c && c <= pattern[i + 2]) matched = true;
                i += 3;
            } else {
                if (lo == c) matched = true;
                ++i;
            }
        }
        if (i >= pattern.size()) return std::nullopt;  // unclosed: '[' is literal
        pp = i + 1;
        return matched != negate;
    };
    while (t < text.size()) {
        if (p < pattern.size()) {
            const char pc = pattern[p];
            if (pc == '*') {
                star_p = p++;
                star_t = t;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++t;
                continue;
            }
            if (pc == '[') {
                // The class is tried on a copy, so p moves past it only on a match. A closed class
                // that does not match falls through to the star retry below.
                std::size_t pp = p;
                auto m = class_match(pp, text[t]);
                if (m.has_value()) {
                    if (*m) {
                        p = pp;
                        ++t;
                        continue;
                    }
                } else if (text[t] == '[') {
                    ++p;
                    ++t;
                    continue;
                }
            } else if (pc == text[t]) {
                ++p;
                ++t;
                continue;
            }
        }
        if (star_p == std::string_view::npos) return false;
        p = star_p + 1;
        t = ++star_t;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool PermissionSet::allows(std::string_view command, std::string_view window_label, std::string_view webview_label,
                           bool page_is_local) const {
    // A denial outranks every grant, and also the free pass that local pages have for the agent's
    // own commands.
    if (denied.find(command) != denied.end()) return false;
    bool granted = false;
    if (auto it = allowed.find(command); it != allowed.end()) {
        for (const auto& g : it->second) {
            // A grant serves either local or remote pages, not both; a command open to both needs
            // two grants.
            if (g.local != page_is_local) continue;
            const bool webview_ok = std::any_of(g.webview_patterns.begin(), g.webview_patterns.end(),
                                                [&](const std::string& p) { return glob_match(p, webview_label); });
            const bool window_ok = std::any_of(g.window_patterns.begin(), g.window_patterns.end(),
                                               [&](const std::string& p) { return glob_match(p, window_label); });
            // One fitting label is enough: a grant with the window pattern "main*" covers a
            // webview of any label in the window "main-2".
            if (webview_ok || window_ok) {
                granted = true;
                break;
            }
        }
    }
    // This must stay ahead of the rule for local pages, or plugin commands would be open to them
    // without a grant.
    if (command.rfind("plugin:", 0) == 0) return granted;
    // The agent's own commands: free for local pages unless they were put
    // under the set.
    if (page_is_local && !own_commands_under_acl) return true;
    return granted;
}

std::string PermissionSet::refusal_text(std::string_view command) {
    return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace kestro_vadu::agent
