/*
 * Captures a process and writes it out as a minidump. write_minidump takes the capture,
 * build_minidump lays the whole dump out in one memory buffer, and the finished bytes then go to
 * the file. Within the buffer, data is appended first and referred to by offset: stacks and
 * contexts come before the lists that point at them, and the header and stream directory, whose
 * room is reserved at the very start, are filled in last. Registers from ptrace and from the crash
 * record pass through one common form, so both give the same context layout.
 */
#include "service/minidump_writer.h"

#include <cpuid.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace kestro_vadu::dump_service {

namespace {

using dump_protocol::DumpRequest;
using platform::CrashRecord;

constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr std::uint32_t kVersion = 0xa793;
constexpr std::uint16_t kArchitectureAmd64 = 9;
constexpr std::uint32_t kPlatformLinux = 0x8201;
constexpr std::uint32_t kContextAmd64 = 0x00100000;
// Control, integer, segment and floating-point registers.
constexpr std::uint32_t kContextFlags = kContextAmd64 | 0x1 | 0x2 | 0x4 | 0x8;
constexpr std::size_t kContextSize = 1232;
constexpr std::uint32_t kElfBuildIdSignature = 0x4270454c;  // "BpEL"
// Sizes as the format packs them. A plain struct with a 64-bit base would be padded from 108 to
// 112 bytes, which is why entries are written field by field at fixed offsets.
constexpr std::size_t kThreadEntrySize = 48, kModuleEntrySize = 108, kMemoryEntrySize = 16;

// Where a piece of data lies in the dump, counted from its first byte. Both zero means there is
// none.
struct Location {
    std::uint32_t size = 0, rva = 0;
};

// The growing dump. Places in it are kept as offsets, not pointers, because growth may move the
// bytes. Offsets and sizes are 32 bits wide, as in the format, so they hold only for a dump below
// 4 GiB. The put methods overwrite bytes that must already have been reserved.
class Builder {
public:
    std::vector<std::uint8_t>& bytes() { return b_; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(b_.size()); }
    // Rounds the length up with zero bytes: 13 becomes 16 for a boundary of 8, and 16 stays.
    void align(std::size_t to) { b_.resize((b_.size() + to - 1) / to * to, 0); }
    // Appends n zero bytes at an 8-byte boundary; their offset.
    std::uint32_t reserve(std::size_t n) {
        align(8);
        const auto at = size();
        b_.resize(b_.size() + n, 0);
        return at;
    }
    // The data must not lie in this buffer itself, since reserving may move it before the copy.
    Location append(const void* data, std::size_t n) {
        const auto at = reserve(n);
        // An empty vector may give a null pointer, which memcpy does not accept even for zero
        // bytes.
        if (n != 0) std::memcpy(b_.data() + at, data, n);
        return {static_cast<std::uint32_t>(n), at};
    }
    Location append(const std::string& s) { return append(s.data(), s.size()); }
    Location append(const std::vector<std::uint8_t>& v) { return append(v.data(), v.size()); }
    void put16(std::uint32_t at, std::uint16_t v) { std::memcpy(b_.data() + at, &v, 2); }
    void put32(std::uint32_t at, std::uint32_t v) { std::memcpy(b_.data() + at, &v, 4); }
    void put64(std::uint32_t at, std::uint64_t v) { std::memcpy(b_.data() + at, &v, 8); }
    // Size first, then offset: the order the format uses for every location.
    void put(std::uint32_t at, Location l) {
        put32(at, l.size);
        put32(at + 4, l.rva);
    }

private:
    std::vector<std::uint8_t> b_;
};

// The registers of one thread, whichever source they came from.
struct Registers {
    // from_ptrace and from_record fill these members by position, so their order must match both
    // lists.
    std::uint64_t rax = 0, rcx = 0, rdx = 0, rbx = 0, rsp = 0, rbp = 0, rsi = 0, rdi = 0;
    std::uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0, rip = 0, eflags = 0;
    std::uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
    // Points into the capture or crash record it was made from, which must outlive this object.
    const std::uint8_t* fxsave = nullptr;  // 512 bytes, or none
};

Registers from_ptrace(const ThreadCapture& t) {
    const auto& r = t.regs;
    Registers out{r.rax,
                  r.rcx,
                  r.rdx,
                  r.rbx,
                  r.rsp,
                  r.rbp,
                  r.rsi,
                  r.rdi,
                  r.r8,
                  r.r9,
                  r.r10,
                  r.r11,
                  r.r12,
                  r.r13,
                  r.r14,
                  r.r15,
                  r.rip,
                  r.eflags,
                  static_cast<std::uint16_t>(r.cs),
                  static_cast<std::uint16_t>(r.ds),
                  static_cast<std::uint16_t>(r.es),
                  static_cast<std::uint16_t>(r.fs),
                  static_cast<std::uint16_t>(r.gs),
                  static_cast<std::uint16_t>(r.ss),
                  nullptr};
    // Without saved floating-point registers the pointer stays null and the context's area for
    // them stays zero.
    if (t.have_fpregs) out.fxsave = reinterpret_cast<const std::uint8_t*>(&t.fpregs);
    return out;
}

Registers from_record(const CrashRecord& c) {
    const auto* g = c.gregs;
    // Four 16-bit selectors packed in one number, lowest first: cs, gs, fs, ss. 0x002b000000000033
    // gives cs 0x33, ss 0x2b and zero for the other two. ds and es are not in it and are left 0.
    const std::uint64_t seg = g[REG_CSGSFS];
    Registers out{g[REG_RAX],
                  g[REG_RCX],
                  g[REG_RDX],
                  g[REG_RBX],
                  g[REG_RSP],
                  g[REG_RBP],
                  g[REG_RSI],
                  g[REG_RDI],
                  g[REG_R8],
                  g[REG_R9],
                  g[REG_R10],
                  g[REG_R11],
                  g[REG_R12],
                  g[REG_R13],
                  g[REG_R14],
                  g[REG_R15],
                  g[REG_RIP],
                  g[REG_EFL],
                  static_cast<std::uint16_t>(seg),
                  0,
                  0,
                  static_cast<std::uint16_t>(seg >> 32),
                  static_cast<std::uint16_t>(seg >> 16),
                  static_cast<std::uint16_t>(seg >> 48),
                  nullptr};
    // Kernels that do not save the stack segment leave it 0: user mode's is
    // always the same selector.
    if (out.ss == 0) out.ss = 0x2b;
    if (c.has_fpregs != 0) out.fxsave = c.fpregs;
    return out;
}

// Lays the registers out as the format's AMD64 context. Fields not written here keep the zeros
// that reserve put there.
Location append_context(Builder& b, const Registers& r) {
    const auto at = b.reserve(kContextSize);
    b.put32(at + 48, kContextFlags);
    if (r.fxsave != nullptr) {
        std::uint32_t mxcsr = 0;
        // MXCSR sits at byte 24 of the FXSAVE area; the context holds it a second time at offset
        // 52, ahead of the full copy at 256.
        std::memcpy(&mxcsr, r.fxsave + 24, 4);
        b.put32(at + 52, mxcsr);
        std::memcpy(b.bytes().data() + at + 256, r.fxsave, 512);
    }
    const std::uint16_t segs[] = {r.cs, r.ds, r.es, r.fs, r.gs, r.ss};
    for (int i = 0; i < 6; ++i) b.put16(at + 56 + 2 * static_cast<std::uint32_t>(i), segs[i]);
    b.put32(at + 68, static_cast<std::uint32_t>(r.eflags));
    // The order is the format's, with rsp after rbx. Seventeen registers of 8 bytes from 120 put
    // rip at 248 and end at 256, where the floating-point area starts.
    const std::uint64_t gp[] = {r.rax, r.rcx, r.rdx, r.rbx, r.rsp, r.rbp, r.rsi, r.rdi, r.r8,
                                r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
    for (std::uint32_t i = 0; i < 17; ++i) b.put64(at + 120 + 8 * i, gp[i]);
    return {static_cast<std::uint32_t>(kContextSize), at};
}

// Decodes UTF-8 by the lead byte. A byte that starts no sequence, or whose sequence would run past
// the end, becomes U+FFFD and only that byte is consumed, so the loop moves on whatever the input.
std::u16string utf16(std::string_view s) {
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu), len = 2;
        } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu),
            len = 3;
        } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu),
            len = 4;
        }
        // Code points beyond 16 bits take a surrogate pair: 0x1F600 less 0x10000 is 0xF600, giving
        // 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

// A length-prefixed UTF-16LE string with its terminating zero; its offset.
std::uint32_t append_string(Builder& b, std::string_view s) {
    const auto u = utf16(s);
    // The prefix counts bytes without the terminator: "ab" takes 4 + 4 + 2 bytes and has the
    // prefix 4. The terminator is the zero left by reserve.
    const auto at = b.reserve(4 + 2 * u.size() + 2);
    b.put32(at, static_cast<std::uint32_t>(2 * u.size()));
    for (std::size_t i = 0; i < u.size(); ++i) b.put16(at + 4 + 2 * static_cast<std::uint32_t>(i), u[i]);
    return at;
}

// One directory entry to come, collected while the streams are laid out.
struct Stream {
    std::uint32_t type;
    Location where;
};

}  // namespace

// Each source that fails leaves its fields at their defaults, so a description is returned in any
// case.
SystemDescription describe_system() {
    SystemDescription d;
    utsname u{};
    if (::uname(&u) == 0) {
        d.csd_version = fmt::format("{} {} {} {}", u.sysname, u.release, u.version, u.machine);
        unsigned parts[3] = {};
        // A release such as 6.1.0-13-amd64 gives 6, 1 and 0; parts that cannot be read stay 0.
        std::sscanf(u.release, "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
        d.major = parts[0], d.minor = parts[1], d.build = parts[2];
    }
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    // The field is one byte wide, hence the upper limit; sysconf's -1 on failure becomes 1.
    d.processor_count = static_cast<std::uint8_t>(std::clamp<long>(cpus, 1, 255));
    unsigned a = 0, b = 0, c = 0, e = 0;
    if (__get_cpuid(0, &a, &b, &c, &e)) {
        // The vendor name is spread over EBX, EDX and ECX in that order; e holds EDX.
        d.vendor_id[0] = b, d.vendor_id[1] = e, d.vendor_id[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &e)) {
        d.version_information = a;
        d.feature_information = e;
        // The extended parts count only for certain families. 0x906EA has family 6, model 0xE with
        // extended model 9, so 0x9E, and stepping 0xA; the revision becomes 0x9E0A.
        unsigned family = (a >> 8) & 0xF, model = (a >> 4) & 0xF;
        if (family == 0xF) family += (a >> 20) & 0xFF;
        if (family == 0x6 || family >= 0xF) model += ((a >> 16) & 0xF) << 4;
        d.processor_level = static_cast<std::uint16_t>(family);
        d.processor_revision = static_cast<std::uint16_t>((model << 8) | (a & 0xF));
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &e)) d.amd_extended_features = e;
    return d;
}

// Builds the complete dump in memory without touching the process or a file; time and system
// description are passed in, so equal arguments give equal bytes.
std::vector<std::uint8_t> build_minidump(const ProcessCapture& capture, const DumpRequest& request,
                                         const SystemDescription& system, std::uint32_t time_stamp) {
    Builder b;
    std::vector<Stream> streams;
    // The exception stream needs both a request that names exception data and a crash record that
    // was captured.
    const bool with_exception = request.exception_pointers != 0 && capture.crash.has_value();
    // Eight streams are added below in every case. This count must match the additions: the
    // directory is written into the room reserved here, and an extra entry would overwrite the
    // data after it.
    const std::size_t stream_count = 8 + (with_exception ? 1 : 0);
    // This must be the first reservation, so that the header lands at offset 0 and the directory
    // at 32. With nine streams the room ends at 140.
    b.reserve(32 + 12 * stream_count);

    // The crashing thread is shown as it was at the fault, not inside its
    // signal handler.
    std::optional<Location> crash_context;
    if (capture.crash) crash_context = append_context(b, from_record(*capture.crash));
    const std::uint32_t crash_tid = capture.crash ? capture.crash->thread_id : request.thread_id;

    // What the thread list and the memory list both need of a thread, so that they point at the
    // same stack bytes instead of storing them twice.
    struct Placed {
        std::uint32_t tid;
        std::uint64_t stack_start;
        Location stack, context;
    };
    std::vector<Placed> placed;
    for (const auto& t : capture.threads) {
        const Location stack = b.append(t.stack);
        const bool crashed = crash_context && static_cast<std::uint32_t>(t.tid) == crash_tid;
        // The crashing thread shares one context with the exception stream; the other threads get
        // their own from ptrace.
        const Location context = crashed ? *crash_context : append_context(b, from_ptrace(t));
        placed.push_back({static_cast<std::uint32_t>(t.tid), t.stack_start, stack, context});
    }

    {  // thread list
        // A list must be contiguous, so the stacks and contexts it points at were appended before.
        // The count takes 4 bytes, which leaves the 64-bit fields off their 8-byte boundary; the
        // put methods copy bytes and do not mind.
        const auto at = b.reserve(4 + kThreadEntrySize * placed.size());
        b.put32(at, static_cast<std::uint32_t>(placed.size()));
        for (std::size_t i = 0; i < placed.size(); ++i) {
            const auto e = at + 4 + static_cast<std::uint32_t>(kThreadEntrySize * i);
            b.put32(e, placed[i].tid);
            b.put64(e + 24, placed[i].stack_start);
            b.put(e + 32, placed[i].stack);
            b.put(e + 40, placed[i].context);
        }
        // The size is right only while nothing has been appended since the reservation: two
        // threads give 4 + 2 * 48 = 100.
        streams.push_back({kThreadListStream, {b.size() - at, at}});
    }
    {  // module list
        std::vector<std::uint32_t> names;
        std::vector<Location> cv;
        for (const auto& m : capture.modules) {
            // Names and build id records go in ahead of the list, for the same size calculation.
            names.push_back(append_string(b, m.path));
            std::vector<std::uint8_t> record(4 + m.build_id.size());
            std::memcpy(record.data(), &kElfBuildIdSignature, 4);
            if (!m.build_id.empty()) std::memcpy(record.data() + 4, m.build_id.data(), m.build_id.size());
            // A module without a build id gets an empty location rather than a record holding just
            // the signature.
            cv.push_back(m.build_id.empty() ? Location{} : b.append(record));
        }
        const auto at = b.reserve(4 + kModuleEntrySize * capture.modules.size());
        b.put32(at, static_cast<std::uint32_t>(capture.modules.size()));
        for (std::size_t i = 0; i < capture.modules.size(); ++i) {
            const auto e = at + 4 + static_cast<std::uint32_t>(kModuleEntrySize * i);
            b.put64(e, capture.modules[i].base);
            b.put32(e + 8, static_cast<std::uint32_t>(capture.modules[i].size));
            b.put32(e + 20, names[i]);
            b.put(e + 76, cv[i]);
        }
        streams.push_back({kModuleListStream, {b.size() - at, at}});
    }
    {  // memory list: the stacks
        // Each entry pairs a stack's address in the process with the location of its bytes, which
        // lets a reader resolve stack addresses.
        const auto at = b.reserve(4 + kMemoryEntrySize * placed.size());
        b.put32(at, static_cast<std::uint32_t>(placed.size()));
        for (std::size_t i = 0; i < placed.size(); ++i) {
            const auto e = at + 4 + static_cast<std::uint32_t>(kMemoryEntrySize * i);
            b.put64(e, placed[i].stack_start);
            b.put(e + 8, placed[i].stack);
        }
        streams.push_back({kMemoryListStream, {b.size() - at, at}});
    }
    if (with_exception) {
        const auto& c = *capture.crash;
        // Thread id at 0, exception record from 8, context location at 160. The signal code goes
        // into the record's flags field at 12, and the fault address at 24.
        const auto at = b.reserve(168);
        b.put32(at, c.thread_id);
        b.put32(at + 8, c.exception_code);
        b.put32(at + 12, static_cast<std::uint32_t>(c.signal_code));
        b.put64(at + 24, c.fault_address);
        b.put(at + 160, *crash_context);
        streams.push_back({kExceptionStream, {168, at}});
    }
    {  // system information
        const auto csd = append_string(b, system.csd_version);
        // The string was appended first and is referred to by its offset at 24; the processor's
        // identification fills 32 to 55.
        const auto at = b.reserve(56);
        b.put16(at, kArchitectureAmd64);
        b.put16(at + 2, system.processor_level);
        b.put16(at + 4, system.processor_revision);
        b.bytes()[at + 6] = system.processor_count;
        b.put32(at + 8, system.major);
        b.put32(at + 12, system.minor);
        b.put32(at + 16, system.build);
        b.put32(at + 20, kPlatformLinux);
        b.put32(at + 24, csd);
        for (std::uint32_t i = 0; i < 3; ++i) b.put32(at + 32 + 4 * i, system.vendor_id[i]);
        b.put32(at + 44, system.version_information);
        b.put32(at + 48, system.feature_information);
        b.put32(at + 52, system.amd_extended_features);
        streams.push_back({kSystemInfoStream, {56, at}});
    }
    // These four are raw copies of what was captured. An empty one still gets its entry, with size
    // 0, which keeps the stream count true.
    streams.push_back({kLinuxProcStatusStream, b.append(capture.status)});
    streams.push_back({kLinuxCmdLineStream, b.append(capture.cmdline)});
    streams.push_back({kLinuxAuxvStream, b.append(capture.auxv)});
    streams.push_back({kLinuxMapsStream, b.append(capture.maps_text)});

    b.put32(0, kSignature);
    b.put32(4, kVersion);
    b.put32(8, static_cast<std::uint32_t>(streams.size()));
    // Offset of the directory, directly behind the 32-byte header. The checksum at 16 and the
    // flags at 24 stay zero.
    b.put32(12, 32);
    b.put32(20, time_stamp);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        // Entries are 12 bytes, type then location: the third one starts at 56.
        const auto e = 32 + 12 * static_cast<std::uint32_t>(i);
        b.put32(e, streams[i].type);
        b.put(e + 4, streams[i].where);
    }
    // bytes() returns a reference, so without the move the whole dump would be copied.
    return std::move(b.bytes());
}

// The dump is complete in memory before the first write, so a failed capture leaves the file
// untouched; a failed write may leave part of it. The descriptor stays open either way.
base::Result<void> write_minidump(int fd, const DumpRequest& request) {
    auto capture = capture_process(static_cast<pid_t>(request.process_id), request.exception_pointers,
                                   std::chrono::milliseconds(3000));
    if (!capture) return std::move(capture).error();
    const auto bytes =
        build_minidump(*capture, request, describe_system(), static_cast<std::uint32_t>(std::time(nullptr)));
    std::size_t done = 0;
    // A write may take only part of the data, so the loop goes on from what was accepted.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno; it is reported as EIO, as repeating it might never
        // end.
        if (n <= 0) return base::Error(dump_protocol::system_error_text(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace kestro_vadu::dump_service
