/*
 * Pins the dump protocol's bytes against literals: the 8-byte header and the 20-byte dump request
 * are encoded, compared and decoded again. It also pins the error texts for bodies that end too
 * early and for socket paths that cannot be used. The tests share no state and open no socket.
 */
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump_protocol/messages.h"

namespace kestro_vadu::dump_protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <std::size_t N>
Bytes bytes(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

TEST(DumpProtocolBytes, headers_are_kind_then_length_little_endian) {
    struct Case {
        MessageHeader header;
        Bytes wire;
    } cases[] = {
        {{0, 20}, {0, 0, 0, 0, 20, 0, 0, 0}},
        {{1, 0}, {1, 0, 0, 0, 0, 0, 0, 0}},
        {{2, 0}, {2, 0, 0, 0, 0, 0, 0, 0}},
        {{3, 0}, {3, 0, 0, 0, 0, 0, 0, 0}},
        {{0x01020304, 0xA0B0C0D0}, {4, 3, 2, 1, 0xD0, 0xC0, 0xB0, 0xA0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes(encode_header(c.header)), c.wire);
        // The span has a fixed extent of 8, so a case's wire bytes must number at least eight.
        const auto back = decode_header(std::span<const std::uint8_t, 8>(c.wire.data(), 8));
        EXPECT_EQ(back.kind, c.header.kind);
        EXPECT_EQ(back.length, c.header.length);
    }
}

TEST(DumpProtocolBytes, a_dump_request_is_pointer_pid_tid_code) {
    // The values differ from field to field, so swapped fields or a wrong byte order show up:
    // thread id 0x00010002 has to go out as 02 00 01 00.
    const DumpRequest r{0x1122334455667788ULL, 0x0000ABCD, 0x00010002, 0x0CCA11ED};
    const Bytes wire = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xCD, 0xAB,
                        0,    0,    0x02, 0,    0x01, 0,    0xED, 0x11, 0xCA, 0x0C};
    EXPECT_EQ(bytes(encode_dump_request(r)), wire);
    auto back = decode_dump_request(wire);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, r);
}

TEST(DumpProtocolBytes, short_bodies_name_the_field_that_does_not_fit) {
    struct Case {
        // The number after "for" in the error is what the earlier fields left over: of 15 bytes
        // the pointer takes 8 and the pid 4, so the tid finds 3 where it needs 4.
        std::size_t body;
        std::string error;  // empty: decodes
    } cases[] = {
        {0, "type is too big (8) for 0"},
        {7, "type is too big (8) for 7"},
        {8, "type is too big (4) for 0"},
        {10, "type is too big (4) for 2"},
        {15, "type is too big (4) for 3"},
        {19, "type is too big (4) for 3"},
        {20, ""},
        {24, ""},
    };
    for (const auto& c : cases) {
        Bytes body(c.body, 0x01);
        auto r = decode_dump_request(body);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.body;
            EXPECT_EQ(r->exception_code, 0x01010101u) << "bytes beyond 20 are ignored";
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

// On Linux sun_path holds 108 bytes with the terminating zero. A slash and 106 letters make 107
// and just fit; one letter more leaves no room for the zero.
TEST(DumpProtocolBytes, socket_paths_must_be_utf8_and_leave_room_for_the_terminator) {
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {"/" + std::string(106, 'a'), ""},
        {"/" + std::string(107, 'a'), "specified path is too long"},
        {"/tmp/\xff\xfe.sock", "path is not utf-8"},
        {"/tmp/caf\xc3\xa9.sock", ""},
    };
    for (const auto& c : cases) {
        auto addr = socket_address(c.path);
        if (c.error.empty()) {
            ASSERT_TRUE(addr) << c.path;
            EXPECT_EQ(addr->sun_family, AF_UNIX);
            EXPECT_EQ(std::string(addr->sun_path), c.path);
        } else {
            ASSERT_FALSE(addr) << c.path;
            EXPECT_EQ(addr.error().text, c.error);
        }
    }
}

}  // namespace
}  // namespace kestro_vadu::dump_protocol
