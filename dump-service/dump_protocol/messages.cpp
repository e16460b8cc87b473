/*
 * Turns headers and dump requests into bytes and back by shifting, so the result does not depend
 * on the machine's byte order. The encoders fill fixed arrays through put32 and put64 and the
 * decoders read through get_le; the two sides agree only as long as their offsets do. Socket
 * addresses and error texts for client and server are made here too.
 */
#include "dump_protocol/messages.h"

#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace kestro_vadu::dump_protocol {

namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Goes from the last byte down, so that p[0] ends lowest: the hex bytes 14 00 00 00 give 20.
std::uint64_t get_le(const std::uint8_t* p, int size) {
    std::uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::array<std::uint8_t, kHeaderSize> encode_header(MessageHeader header) {
    std::array<std::uint8_t, kHeaderSize> out{};
    put32(out.data(), header.kind);
    put32(out.data() + 4, header.length);
    return out;
}

MessageHeader decode_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
    return {static_cast<std::uint32_t>(get_le(bytes.data(), 4)),
            static_cast<std::uint32_t>(get_le(bytes.data() + 4, 4))};
}

// The offsets 0, 8, 12 and 16 must match kFields in decode_dump_request; the last field ends at
// 20, kDumpRequestSize.
std::array<std::uint8_t, kDumpRequestSize> encode_dump_request(const DumpRequest& request) {
    std::array<std::uint8_t, kDumpRequestSize> out{};
    put64(out.data(), request.exception_pointers);
    put32(out.data() + 8, request.process_id);
    put32(out.data() + 12, request.thread_id);
    put32(out.data() + 16, request.exception_code);
    return out;
}

base::Result<DumpRequest> decode_dump_request(std::span<const std::uint8_t> body) {
    struct Field {
        std::size_t offset, size;
    };
    static constexpr Field kFields[] = {{0, 8}, {8, 4}, {12, 4}, {16, 4}};
    std::uint64_t values[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto [offset, size] = kFields[i];
        // Zero when the body ends before the field, where the unsigned subtraction would wrap. A
        // 10-byte body passes the first field, then fails at offset 8 with "type is too big (4)
        // for 2".
        const std::size_t left = body.size() > offset ? body.size() - offset : 0;
        if (left < size) return base::Error(fmt::format("type is too big ({}) for {}", size, left));
        values[i] = get_le(body.data() + offset, static_cast<int>(size));
    }
    return DumpRequest{values[0], static_cast<std::uint32_t>(values[1]), static_cast<std::uint32_t>(values[2]),
                       static_cast<std::uint32_t>(values[3])};
}

base::Result<sockaddr_un> socket_address(std::string_view path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!base::is_valid_utf8(path)) return base::Error("path is not utf-8");
    if (path.size() > kMaxSocketPath) return base::Error("specified path is too long");
    // The length check leaves at least one byte of the zeroed sun_path untouched, so the path
    // stays null-terminated.
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

base::Error protocol_error(std::string_view what) {
    return base::Error(fmt::format("protocol error occurred: {}", what));
}

std::string system_error_text(int err) {
    return fmt::format("{} (os error {})", base::errno_text(err), err);
}

}  // namespace kestro_vadu::dump_protocol
