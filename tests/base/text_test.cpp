/*
 * Checks how fit_file_name joins a prefix, a name and a suffix into one file name of at most
 * kMaxFileNameBytes, shortening the name when the whole is too long. The cases lie on both sides
 * of the limit and include names alike up to the cut and names of two-byte characters.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro_vadu::base {
namespace {

TEST(FitFileName, short_names_stay_and_long_ones_are_cut_to_the_limit) {
    EXPECT_EQ(fit_file_name(".", "report.docx", ".download"), ".report.docx.download");
    const std::string longest_plain(245, 'a');  // ".{245}.download" is 255 bytes
    EXPECT_EQ(fit_file_name(".", longest_plain, ".download"), "." + longest_plain + ".download");

    // 246 is the first length too long: 1 + 246 + 9 bytes make 256.
    for (std::size_t n : {246u, 250u, 255u}) {
        const std::string name(n, 'b');
        const std::string fitted = fit_file_name(".", name, ".download");
        EXPECT_EQ(fitted.size(), kMaxFileNameBytes) << n;
        EXPECT_EQ(fitted.front(), '.');
        EXPECT_TRUE(fitted.ends_with(".download"));
    }
    // Two long names that differ only past the cut give two names.
    const std::string a = std::string(250, 'x') + "1", b = std::string(250, 'x') + "2";
    EXPECT_NE(fit_file_name(".", a, ".download"), fit_file_name(".", b, ".download"));
}

TEST(FitFileName, the_cut_never_splits_a_character) {
    std::string name;
    while (name.size() < 260) name += "\xC3\xA9";  // "é", two bytes each
    const std::string fitted = fit_file_name(".", name, ".download");
    EXPECT_LE(fitted.size(), kMaxFileNameBytes);
    EXPECT_TRUE(is_valid_utf8(fitted)) << fitted;
}

}  // namespace
}  // namespace kestro_vadu::base
