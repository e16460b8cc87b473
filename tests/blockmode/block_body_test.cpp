/*
 * Streams block-upload bodies and compares them byte for byte with what the in-memory encoders
 * build from the same plan and local file. The fixture writes a known content of 3 MiB + 1000
 * bytes to a temporary file; the tests build a BlockBody over it and pull pieces from its chunk
 * source, from the start or from a resumed offset. New bytes are read from that file during
 * streaming, so it has to keep its content until the last piece unless a failing read is wanted.
 */
#include "blockmode/block_body.h"

#include <gtest/gtest.h>

#include <string>

#include "base/md5.h"
#include "blockmode_fixtures.h"
#include "support/temp_dir.h"

namespace kestro_vadu::blockmode {
namespace {

using testing::random_bytes;

constexpr std::uint64_t MiB = kBlockSize;

// Every piece of a stream, in order.
std::vector<std::string> drain(api::ChunkSource next) {
    std::vector<std::string> pieces;
    while (true) {
        auto piece = next();
        EXPECT_TRUE(piece) << piece.error().text;
        // An empty piece marks the end of the stream. An error ends the loop as well, once the
        // expectation above has recorded it.
        if (!piece || piece->empty()) return pieces;
        pieces.push_back(std::move(*piece));
    }
}

Bytes joined(const std::vector<std::string>& pieces) {
    Bytes out;
    for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Inside this namespace a plain testing means blockmode::testing, hence the leading :: for
// GoogleTest's and the kestro_vadu:: before TempDir.
class StreamedBody : public ::testing::Test {
protected:
    StreamedBody() : content(random_bytes(3 * MiB + 1000, 41)), md5(base::md5_bytes(content)) {
        testing::write_bytes(path(), content);
    }
    std::filesystem::path path() const { return dir.path() / "local.bin"; }

    // Declaration order counts: content is initialised before md5, which hashes it, and dir exists
    // before the constructor writes the file.
    kestro_vadu::testing::TempDir dir;
    Bytes content;
    Md5Bytes md5;
    // Copies of both kinds, new bytes shorter than a piece, longer than
    // several, empty, and at the very end of the file.
    BlockPlan plan = {CopyBlock{2, 0},      CopySubBlock{17, 1'048'586},
                      AddBlock{MiB, 10},    AddBlock{MiB + 10, 200'000},
                      AddBlock{2 * MiB, 0}, AddBlock{2 * MiB + 5, static_cast<std::uint32_t>(MiB + 1000 - 5)}};
};

TEST_F(StreamedBody, is_byte_for_byte_the_body_built_in_memory_from_any_offset) {
    auto in_memory = encode_block_upload(7, md5, content.size(), plan, path());
    ASSERT_TRUE(in_memory) << in_memory.error().text;
    auto body = BlockBody::for_existing_file(7, md5, content.size(), plan, path());
    ASSERT_TRUE(body) << body.error().text;

    EXPECT_EQ(body->size(), in_memory->size());
    EXPECT_EQ(body->bytes().value(), *in_memory);
    // Resumed tails start anywhere: in the header, at an action, inside an
    // action's 13 bytes or its new bytes, at the very end.
    const std::uint64_t second_action = 29 + 13;
    // Header, three action heads, the 10 new bytes of the third action, the fourth's head, then
    // 70,000 of its 200,000 bytes: offset 70,091.
    const std::uint64_t inside_new_bytes = 29 + 13 * 3 + 10 + 13 + 70'000;
    for (std::uint64_t from : {std::uint64_t{1}, std::uint64_t{28}, std::uint64_t{29}, second_action, second_action + 5,
                               inside_new_bytes, body->size() - 1, body->size()}) {
        const Bytes tail = joined(drain(body->stream(from)));
        EXPECT_EQ(tail, Bytes(in_memory->begin() + static_cast<std::ptrdiff_t>(from), in_memory->end())) << from;
    }

    auto new_file = encode_new_file_upload(12, "été.bin", md5, content.size(), plan, path());
    auto streamed_new = BlockBody::for_new_file(12, "été.bin", md5, content.size(), plan, path());
    ASSERT_TRUE(new_file && streamed_new);
    EXPECT_EQ(streamed_new->bytes().value(), *new_file);
}

TEST_F(StreamedBody, goes_out_in_pieces_of_64_KiB_with_progress_per_percent) {
    auto body = BlockBody::for_existing_file(7, md5, content.size(), plan, path());
    ASSERT_TRUE(body);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    api::ProgressReporter reporter{[&](std::uint64_t sent, std::uint64_t total) { calls.emplace_back(sent, total); },
                                   body->size(), 0, std::nullopt};
    // The body has 29 + 6 * 13 + 10 + 200,000 + 1,049,571 = 1,249,688 bytes: 19 full pieces and a
    // last one of 4,504.
    const auto pieces = drain(body->stream(0, reporter));
    ASSERT_FALSE(pieces.empty());
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].size(), 65'536u) << i;
    EXPECT_LE(pieces.back().size(), 65'536u);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), std::make_pair(std::uint64_t{65'536}, body->size()));
    EXPECT_EQ(calls.back(), std::make_pair(body->size(), body->size()));
    EXPECT_LE(calls.size(), 101u);
}

TEST_F(StreamedBody, reads_the_new_bytes_while_it_is_sent) {
    auto missing = BlockBody::for_existing_file(7, md5, 1, plan, dir.path() / "none.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "Cannot open file for upload request: No such file or directory");

    auto body = BlockBody::for_existing_file(7, md5, content.size(), plan, path());
    ASSERT_TRUE(body);
    // The file loses its end after the body was made: the stream fails when
    // it reaches the bytes that are gone, as the in-memory encoder would.
    std::filesystem::resize_file(path(), 2 * MiB);
    // Only the last action needs bytes past 2 MiB, as it starts 5 bytes behind that mark; the new
    // bytes before it can still be read.
    auto next = body->stream();
    // A non-empty placeholder, since the loop would take an empty string for the end of the
    // stream.
    base::Result<std::string> piece = std::string("start");
    while (piece && !piece->empty()) piece = next();
    ASSERT_FALSE(piece);
    EXPECT_EQ(piece.error().text, "Read failed for AddBlock: failed to fill whole buffer");
}

}  // namespace
}  // namespace kestro_vadu::blockmode
