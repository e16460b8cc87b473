// The text rules of the holder probe: /proc/locks lines, desktop entry names
// and application names made fit to show.
#include <gtest/gtest.h>

#include "platform/holders.h"

namespace kestro_vadu::platform {
namespace {

// Device numbers are hexadecimal and the inode is decimal, so 08:1a:42 gives major 8, minor 26 and
// inode 42. An arrow after the line's number sets waiting and moves the later fields along by one.
// An owner of -1 is kept, since an OFD lock belongs to an open file and not to a process.
TEST(LockLines, FieldsAreReadFromEveryKindOfLine) {
    struct Case {
        const char* line;
        std::optional<LockRecord> want;
    } cases[] = {
        {"1: POSIX  ADVISORY  WRITE 14869 fe:00:10953219 0 EOF", LockRecord{14869, true, false, 0xfe, 0, 10953219}},
        {"2: FLOCK  ADVISORY  READ  301 08:1a:42 0 EOF", LockRecord{301, false, false, 8, 0x1a, 42}},
        {"3: OFDLCK ADVISORY  WRITE -1 fe:00:7 0 EOF", LockRecord{-1, true, false, 0xfe, 0, 7}},
        {"4: -> POSIX  ADVISORY  WRITE 99 fe:00:7 0 EOF", LockRecord{99, true, true, 0xfe, 0, 7}},
        {"12: LEASE  ACTIVE    READ 5 00:2d:123 0 EOF", LockRecord{5, false, false, 0, 0x2d, 123}},
        {"", std::nullopt},
        {"1: POSIX ADVISORY WRITE", std::nullopt},
        {"1: POSIX ADVISORY WRITE x fe:00:1 0 EOF", std::nullopt},
        {"1: POSIX ADVISORY WRITE 5 fe00:1 0 EOF", std::nullopt},
        {"POSIX ADVISORY WRITE 5 fe:00:1 0 EOF", std::nullopt},
        {"1: OFDLCK ADVISORY  READ  -5 00:05:1234 0 EOF", std::nullopt},  // no process has that id
    };
    for (const auto& c : cases) {
        auto got = parse_lock_line(c.line);
        // Stops the test when only one side has a value, so both can be dereferenced after the
        // next check.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
        if (!got) continue;
        EXPECT_EQ(got->pid, c.want->pid) << c.line;
        EXPECT_EQ(got->write, c.want->write) << c.line;
        EXPECT_EQ(got->waiting, c.want->waiting) << c.line;
        EXPECT_EQ(got->major, c.want->major) << c.line;
        EXPECT_EQ(got->minor, c.want->minor) << c.line;
        EXPECT_EQ(got->inode, c.want->inode) << c.line;
    }
}

// A Name in an action group, a translated Name[fr] and GenericName are all passed over. Escapes
// are decoded before control characters are removed, so the escaped tab in the fourth case first
// becomes a tab and then vanishes. An empty value counts as no name.
TEST(DesktopEntryName, TheUnlocalisedNameOfTheEntryGroup) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nName=LibreOffice Writer\nExec=x\n", "LibreOffice Writer"},
        {"[Desktop Entry]\nName[fr]=Texte\nName = Text Editor\r\n", "Text Editor"},
        {"# c\n[Desktop Action new]\nName=New Window\n[Desktop Entry]\nName=Editor\n", "Editor"},
        {"[Desktop Entry]\nName=A\\sB\\\\C\\tD\n", "A B\\CD"},  // a decoded tab is a control character
        {"[Desktop Entry]\nName=Evil\x1b[31mRed\x07\n", "Evil[31mRed"},
        {"[Desktop Entry]\nName=\n", std::nullopt},
        {"[Desktop Entry]\nGenericName=Editor\n", std::nullopt},
        {"[Other]\nName=Not this\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_entry_name(c.text), c.want) << c.text;
}

// Removal goes by character and not by byte: c2 85 is one C1 control and goes, while the dash e2
// 80 94 stays although its last two bytes lie in the C1 range. The literals are split because a
// hex escape would otherwise swallow a following hex digit, such as the d of "diteur".
TEST(ApplicationNames, ControlCharactersAreRemovedAndBadBytesReplaced) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"soffice.bin", "soffice.bin"},
        {"a\nb\rc\td\x7f", "abcd"},
        {"C1 \xc2\x85"
         "next \xc2\x9f!",
         "C1 next !"},
        {"\xc3\xa9"
         "diteur \xe2\x80\x94 ok",
         "\xc3\xa9"
         "diteur \xe2\x80\x94 ok"},
        {"bad\xff", "bad\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_application_name(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kestro_vadu::platform
