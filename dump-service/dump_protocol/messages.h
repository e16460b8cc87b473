#pragma once
// The dump socket's messages, shared by the agent (client) and the dump
// service (server): an 8-byte little-endian header (kind, body length)
// followed by the body, and the 20-byte dump request. The encoders allocate
// nothing, as the agent uses them inside its crash handler.

#include <sys/un.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestro_vadu::dump_protocol {

enum class MessageKind : std::uint32_t { DumpRequest = 0, DumpAck = 1, Ping = 2, Pong = 3 };
// Kinds from 4 up are user messages: the handler receives kind - 4.
inline constexpr std::uint32_t kFirstUserKind = 4;

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kDumpRequestSize = 20;
// The agent's messages carry at most 20 bytes; a peer announcing more than
// this is dropped rather than given a buffer of up to 4 GiB.
inline constexpr std::uint32_t kMaxBodyLength = 64 * 1024;

struct MessageHeader {
    std::uint32_t kind = 0;
    std::uint32_t length = 0;
};

struct DumpRequest {
    // Address, in the requesting process, of its crash record (0: none).
    std::uint64_t exception_pointers = 0;
    std::uint32_t process_id = 0;
    std::uint32_t thread_id = 0;
    std::uint32_t exception_code = 0;
    bool operator==(const DumpRequest&) const = default;
};

std::array<std::uint8_t, kHeaderSize> encode_header(MessageHeader header);
MessageHeader decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);

std::array<std::uint8_t, kDumpRequestSize> encode_dump_request(const DumpRequest& request);
// Reads the first 20 bytes; more are ignored. A body too short for a field
// fails with "type is too big (SIZE) for LEFT".
base::Result<DumpRequest> decode_dump_request(std::span<const std::uint8_t> body);

// The longest socket path a Unix-domain address holds, in bytes.
inline constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// The Unix-domain address of a socket path: refused with "path is not utf-8"
// or, past kMaxSocketPath bytes, "specified path is too long". The address length
// handed to the system is always the whole structure.
base::Result<sockaddr_un> socket_address(std::string_view path);

// "protocol error occurred: {what}".
base::Error protocol_error(std::string_view what);

// The system's text of an errno value followed by its code, as the dump
// service's lines show system errors.
std::string system_error_text(int err);

}  // namespace kestro_vadu::dump_protocol
