#pragma once
// Every text the core shows to the user, in French and in English, looked up
// by message key in the language of this run.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"

namespace kestro_vadu::i18n {

enum class Language : std::uint8_t { French = 1, English = 2 };

// "fr" or "en".
std::string_view language_code(Language language);

// French exactly when the text starts with "fr" in any ASCII case ("FR",
// "fr-CA", "fr_BE", "french", "Français"); English for everything else.
Language language_from_text(std::string_view text);

// The language of this run: chosen at the first call from the language
// setting, else from the system's preferred user-interface language, and
// kept until set_current_language changes it.
Language current_language();
void set_current_language(std::string_view code);

// The key's text in the current language; a key missing from the table is
// logged and comes back as itself. Texts of the table live for the whole run.
std::string_view t(std::string_view key);
inline std::string_view t(const char* key) {
    return t(std::string_view(key));
}
// A missing key comes back as the key: it must outlive the returned view.
std::string_view t(std::string&& key) = delete;

namespace detail {
inline std::string arg_text(std::string_view s) {
    return std::string(s);
}
inline std::string arg_text(const base::Error& e) {
    return e.text;
}
template <class T>
requires(!std::is_convertible_v<const T&, std::string_view>) std::string arg_text(const T& v) {
    return fmt::to_string(v);
}
void fill_first_placeholder(std::string& text, std::string_view arg);
}  // namespace detail

// The key's text with each argument, in order, put in place of the first
// "{}" of the text produced so far. Arguments without a placeholder left are
// dropped; placeholders without an argument stay as they are.
template <class... A>
std::string tf(std::string_view key, const A&... args) {
    std::string text(t(key));
    (detail::fill_first_placeholder(text, detail::arg_text(args)), ...);
    return text;
}

namespace testing_hooks {
// Forgets the language of this run so that the next current_language()
// chooses again.
void reset_language_cache();
}  // namespace testing_hooks

}  // namespace kestro_vadu::i18n
