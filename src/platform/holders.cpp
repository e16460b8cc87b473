/*
 * Turns the text of /proc entries and desktop files into typed values; it opens no files and keeps
 * no state between calls. The line parsers cut views of the caller's text with next_token and
 * convert them with parse_number, and text of the wrong shape gives nullopt or false rather than a
 * half-filled result. Names from desktop entries are unescaped first and cleaned afterwards, in
 * that order.
 */
#include "platform/holders.h"

#include <fcntl.h>

#include <charconv>

#include "base/text.h"

namespace kestro_vadu::platform {

namespace {

// Cuts the next word off the front of s: "  a b" yields "a" and leaves " b". Once s is used up,
// every further call yields an empty view, so callers can read several fields and check them
// afterwards.
std::string_view next_token(std::string_view& s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) {
        s = {};
        return {};
    }
    std::size_t e = s.find_first_of(" \t", b);
    std::string_view tok = s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
    s = e == std::string_view::npos ? std::string_view{} : s.substr(e);
    return tok;
}

// Succeeds only when the whole text is one number in range: "12x" and an overflowing value both
// fail. The output may already have been written in the "12x" case, so use it only after true.
template <class T>
bool parse_number(std::string_view s, T& out, int base = 10) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

// Unknown escapes keep their backslash, and so does a lone backslash at the end of the value.
std::string decode_desktop_value(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[++i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += v[i];
        }
    }
    return out;
}

}  // namespace

std::optional<LockRecord> parse_lock_line(std::string_view line) {
    // "1: POSIX  ADVISORY  WRITE 14869 fe:00:10953219 0 EOF", or with "->"
    // after the number for a process waiting for the lock.
    LockRecord r;
    std::string_view s = line;
    std::string_view tok = next_token(s);
    if (tok.empty() || tok.back() != ':') return std::nullopt;
    tok = next_token(s);
    if (tok == "->") {
        r.waiting = true;
        tok = next_token(s);
    }
    if (tok.empty()) return std::nullopt;   // the lock's class: POSIX, FLOCK, OFDLCK, LEASE...
    std::string_view mode = next_token(s);  // ADVISORY / MANDATORY / ACTIVE / BREAKING ...
    std::string_view type = next_token(s);
    if (mode.empty() || (type != "READ" && type != "WRITE" && type != "UNLCK")) return std::nullopt;
    r.write = type == "WRITE";
    std::string_view pid = next_token(s);
    // A process id, or -1 for a lock held by an open file description.
    if (!parse_number(pid, r.pid) || r.pid < -1) return std::nullopt;
    std::string_view id = next_token(s);
    std::size_t c1 = id.find(':');
    // A missing first colon carries npos over to c2, so the one check below covers both.
    std::size_t c2 = c1 == std::string_view::npos ? c1 : id.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return std::nullopt;
    // Device numbers are hexadecimal and the inode is decimal: "fe:00:10953219" gives major 254,
    // minor 0, inode 10953219.
    if (!parse_number(id.substr(0, c1), r.major, 16) || !parse_number(id.substr(c1 + 1, c2 - c1 - 1), r.minor, 16) ||
        !parse_number(id.substr(c2 + 1), r.inode))
        return std::nullopt;
    return r;
}

bool fdinfo_open_for_writing(std::string_view fdinfo) {
    std::size_t at = fdinfo.find("flags:");
    if (at == std::string_view::npos) return false;
    std::size_t b = fdinfo.find_first_of("01234567", at);
    if (b == std::string_view::npos) return false;
    std::size_t e = fdinfo.find_first_not_of("01234567", b);
    unsigned flags = 0;
    std::from_chars(fdinfo.data() + b, fdinfo.data() + (e == std::string_view::npos ? fdinfo.size() : e), flags, 8);
    // The access mode is a two-bit value, not separate flags, so it is masked and compared: octal
    // 0100002 leaves 2, which is O_RDWR.
    return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR;
}

std::optional<std::string> environ_value(std::string_view environ, std::string_view name) {
    std::size_t pos = 0;
    while (pos < environ.size()) {
        std::size_t end = environ.find('\0', pos);
        // A last entry without its NUL still counts.
        if (end == std::string_view::npos) end = environ.size();
        std::string_view entry = environ.substr(pos, end - pos);
        // Requiring "=" right after the name keeps PATH from matching "PATHEXT=x"; the size test
        // comes first so that the index stays in bounds. The first match wins, and "NAME=" gives
        // an empty string, not nullopt.
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        pos = end + 1;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> stat_parent_pid(std::string_view stat) {
    // "pid (comm) state ppid ..."; comm may hold spaces and parentheses, so
    // the fields start after the last ")".
    std::size_t close = stat.rfind(')');
    // For "7 (a) b) S 3" the last parenthesis leaves " S 3", so the state is S and the parent 3.
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    if (next_token(rest).empty()) return std::nullopt;  // the state
    std::uint32_t ppid = 0;
    if (!parse_number(next_token(rest), ppid)) return std::nullopt;
    return ppid;
}

std::optional<std::string> desktop_entry_name(std::string_view contents) {
    bool in_entry = false;
    while (!contents.empty()) {
        std::size_t nl = contents.find('\n');
        std::string_view line = contents.substr(0, nl);
        contents = nl == std::string_view::npos ? std::string_view{} : contents.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header switches this off again, so the Name of an action's group is
            // not taken for the application's.
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        if (key != "Name") continue;  // localised keys look like "Name[fr]"
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        // Decoding must come before cleaning: an escaped newline becomes a real control character,
        // which the cleaning then removes.
        std::string name = clean_application_name(decode_desktop_value(value));
        // The first Name in the group settles the result, even when it is blank. Trimming serves
        // only this test; the name is returned with its spaces.
        if (base::trim(name).empty()) return std::nullopt;
        return name;
    }
    return std::nullopt;
}

// Works byte by byte on sanitised text, where 0xC2 can only start a two-byte character. Bytes from
// 0x80 up are otherwise copied, which keeps multi-byte characters whole.
std::string clean_application_name(std::string_view name) {
    const std::string valid = base::utf8_sanitize(name);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c < 0x20 || c == 0x7F) continue;
        // C1 controls, U+0080..U+009F, are encoded as C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < valid.size()) {
            const auto n = static_cast<unsigned char>(valid[i + 1]);
            if (n >= 0x80 && n <= 0x9F) {
                ++i;
                continue;
            }
        }
        out += static_cast<char>(c);
    }
    return out;
}

}  // namespace kestro_vadu::platform
