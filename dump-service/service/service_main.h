#pragma once
// The dump service program: started by the agent with the dump socket's
// path, the agent's process id and the dump folder; serves the socket, writes
// one minidump per dump request and ends once the agent's process is gone.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dump_protocol/server.h"

namespace kestro_vadu::dump_service {

// The arguments after the program's name; the result is the exit code.
int crash_handler_main(const std::vector<std::string>& args);

// An unsigned 32-bit decimal number: an optional "+", then digits only.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

// "Kestro Vadu/Dumps" in the per-user local data folder ("." without one).
std::filesystem::path default_dump_folder();

// "kestro-edit-%Y-%m-%d_%H-%M-%S-NNNNNNNNN.dmp" in local time.
std::string dump_file_name(std::chrono::system_clock::time_point t);

// Polls the process every period and sets the flag once it has ended (or
// could not be watched at all). Watching goes by a process descriptor taken
// at the start, so a later process with the same id is not mistaken for it.
void watch_parent_process(pid_t pid, std::shared_ptr<std::atomic<bool>> stop_requested,
                          std::chrono::milliseconds period = std::chrono::seconds(2));

// The service's handler: dump files in the folder, one line on the error
// stream per dump, and it never asks the server to stop.
class DumpFileSink : public dump_protocol::DumpHandler {
public:
    explicit DumpFileSink(std::filesystem::path dump_folder) : folder_(std::move(dump_folder)) {}
    base::Result<dump_protocol::DumpFile> create_dump_file() override;
    dump_protocol::Verdict dump_result(base::Result<dump_protocol::DumpFile> dump) override;
    void user_message(std::uint32_t user_kind, std::vector<std::uint8_t> body) override;
    std::vector<std::uint8_t> message_buffer() override { return {}; }
    dump_protocol::Verdict client_connected(std::size_t) override { return dump_protocol::Verdict::KeepServing; }
    dump_protocol::Verdict client_disconnected(std::size_t) override { return dump_protocol::Verdict::KeepServing; }

private:
    std::filesystem::path folder_;
};

}  // namespace kestro_vadu::dump_service
