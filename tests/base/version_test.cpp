/*
 * Checks three readers of version text against tables of cases. parse_version takes dotted numbers
 * or gives version zero for the whole text, and is_newer_version compares two texts number by
 * number, a shorter one counting as filled up with zeros. leading_version_text does no such check:
 * it ends the text at the first character that is neither a digit nor a dot.
 */
#include "base/version.h"

#include <gtest/gtest.h>

namespace kestro_vadu::base {
namespace {

TEST(ParseVersion, ReadsDottedNumbers) {
    struct Case {
        const char* text;
        Version expected;
    };
    const Case cases[] = {
        {"1.2.3", {1, 2, 3}},
        {" 1 . 2 ", {1, 2}},
        {"\xC2\xA0"
         "1.2\t",
         {1, 2}},  // U+00A0 counts as white space
        {"+1.2", {1, 2}},
        {"007.1", {7, 1}},
        {"18446744073709551615", {18446744073709551615ull}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
}

TEST(ParseVersion, AnythingElseIsVersionZero) {
    // 18446744073709551616 is one more than 64 bits can hold: the whole version becomes zero, the
    // number does not wrap round.
    for (const char* text : {"", "   ", "1..2", "1.2.", ".1", "1.-2", "2-beta", "1.2.0-beta", "1.2a", "v1.2", "1 2",
                             "18446744073709551616", "++1", "+", "1.+"})
        EXPECT_EQ(parse_version(text), Version{0}) << text;
}

TEST(IsNewerVersion, ComparesNumbersPaddedWithZeros) {
    struct Case {
        const char* current;
        const char* candidate;
        bool newer;
    };
    // 2.0-beta is not newer than 1.0.0 because it parses as version zero, and 1.10 beats 1.9
    // because 10 and 9 are compared as numbers, not as text.
    const Case cases[] = {
        {"1.0.0", "1.0", false},    {"1.0.0", "1.0.0", false},   {"1.0.0", "1.0.0.0", false},
        {"1.0.0", "1.0.0.1", true}, {"1.0.0", "1.0.1", true},    {"1.0.0", "2", true},
        {"1.0.0", "1.10.0", true},  {"1.0.0", "0.99.99", false}, {"1.0.0", "2.0-beta", false},
        {"1.0.0", "", false},       {"1.0.0", " 1.0.1 ", true},  {"1.9", "1.10", true},
        {"1.10", "1.9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_newer_version(c.current, c.candidate), c.newer) << c.current << " vs " << c.candidate;
}

TEST(LeadingVersionText, TakesTheLeadingDigitsAndDots) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"10.0.19045.4046]\r\n", "10.0.19045.4046"},
        {" 10.0", ""},
        {"Version 10.0", ""},
        {".5a", ".5"},
        {"1..2.", "1..2."},
        {"1,2", "1"},
        {"", ""},
        {"1\xEF\xBC\x92", "1"},  // a full-width digit ends the run
        {"6.1.0-18-amd64", "6.1.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(leading_version_text(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kestro_vadu::base
