#pragma once
// The minidump file of a captured process, in the layout minidump readers
// expect of a Linux x86-64 process: system information, the threads with
// their registers and stacks, the modules with their build ids, the memory
// of the stacks, the exception (when the request carried a crash record)
// and the Linux streams (proc status, command line, auxiliary vector, maps).

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "dump_protocol/messages.h"
#include "service/process_capture.h"

namespace kestro_vadu::dump_service {

enum StreamType : std::uint32_t {
    kThreadListStream = 3,
    kModuleListStream = 4,
    kMemoryListStream = 5,
    kExceptionStream = 6,
    kSystemInfoStream = 7,
    kLinuxProcStatusStream = 0x47670004,
    kLinuxCmdLineStream = 0x47670006,
    kLinuxAuxvStream = 0x47670008,
    kLinuxMapsStream = 0x47670009,
};

struct SystemDescription {
    std::uint16_t processor_level = 0, processor_revision = 0;
    std::uint8_t processor_count = 0;
    std::uint32_t major = 0, minor = 0, build = 0;
    std::string csd_version;  // the kernel's name, release, version and machine
    std::uint32_t vendor_id[3] = {};
    std::uint32_t version_information = 0, feature_information = 0, amd_extended_features = 0;
};

// This machine, from uname and cpuid.
SystemDescription describe_system();

std::vector<std::uint8_t> build_minidump(const ProcessCapture& capture, const dump_protocol::DumpRequest& request,
                                         const SystemDescription& system, std::uint32_t time_stamp);

// Captures the process the request names and writes its minidump into the
// open file; the system's error when the process cannot be traced or the
// file cannot be written.
base::Result<void> write_minidump(int fd, const dump_protocol::DumpRequest& request);

}  // namespace kestro_vadu::dump_service
