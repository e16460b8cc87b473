// The MD5 stream: a copy goes on from the state it was taken at.

#include "base/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro_vadu::base {
namespace {

// The span points into the string and copies nothing, so a temporary passed here has to be read
// before the full expression ends, as the calls below do.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Md5, a_copy_goes_on_from_where_it_was_taken_and_leaves_the_original_as_it_was) {
    std::string text(300'000, '\0');
    // i * 31 alone would repeat every 256 bytes; i / 257 makes the pattern drift.
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31 + i / 257);
    // 100,001 bytes are 1,562 whole 64-byte MD5 blocks and 33 bytes more, so a copy must also
    // carry a partly filled block.
    for (std::size_t at : {std::size_t{0}, std::size_t{64}, std::size_t{100'001}, text.size()}) {
        SCOPED_TRACE(at);
        Md5 stream;
        stream.update(bytes_of(text.substr(0, at)));
        Md5 copy(stream);
        Md5 assigned;
        assigned.update(bytes_of("something else first"));
        assigned = stream;
        copy.update(bytes_of(text.substr(at)));
        assigned.update(bytes_of(text.substr(at)));
        EXPECT_EQ(copy.finish_hex(), md5_hex(bytes_of(text)));
        EXPECT_EQ(assigned.finish_hex(), md5_hex(bytes_of(text)));
        stream.update(bytes_of("tail"));
        EXPECT_EQ(stream.finish_hex(), md5_hex(bytes_of(text.substr(0, at) + "tail")));
    }
}

}  // namespace
}  // namespace kestro_vadu::base
