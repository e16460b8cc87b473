/*
 * Takes a snapshot of another process while its threads stand still. The threads are seized and
 * interrupted, then waited for, and only then are the proc files, the optional crash record, the
 * registers, the stacks and the modules read; the mappings must be parsed before the stacks, which
 * are cut out along them. An Attachment scoped to the inner block of capture_process holds the
 * seized threads, so its destructor lets them go on each way out of that block. Ranges found from
 * the process's environment block are blanked in the copied stacks before the capture is returned.
 */
#include "service/process_capture.h"

#include <elf.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dump_protocol/messages.h"
#include "service/environment.h"

namespace kestro_vadu::dump_service {

namespace fs = std::filesystem;
using platform::CrashRecord;

namespace {

// The x86-64 System V ABI lets a leaf function keep data in the 128 bytes below the stack pointer
// without moving it, so a copy that began exactly at rsp could miss live locals.
constexpr std::uint64_t kRedZone = 128;

// A file that cannot be opened gives an empty string, so callers cannot tell a process that has
// gone from an empty file.
std::string read_proc_file(pid_t pid, const char* name) {
    std::ifstream f(fs::path("/proc") / std::to_string(pid) / name, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<pid_t> list_threads(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        const std::string name = e.path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The seized threads; each is detached when this goes, with the signal its
// stop swallowed given back to it.
class Attachment {
public:
    ~Attachment() {
        // The data argument of PTRACE_DETACH is the signal to deliver on resuming; 0, the default
        // of pending, delivers none.
        for (const auto& t : threads_) ::ptrace(PTRACE_DETACH, t.tid, nullptr, reinterpret_cast<void*>(t.pending));
    }
    struct Seized {
        pid_t tid;
        long pending = 0;
        bool stopped = false;
    };
    std::vector<Seized>& threads() { return threads_; }

private:
    std::vector<Seized> threads_;
};

// Seizes and interrupts every thread; threads started meanwhile are picked up
// by listing again, a few times at most.
int seize_all(pid_t pid, Attachment& att) {
    int first_error = 0;
    // Threads not yet stopped can start others during a round. If 10 and 11 are seized first and
    // 11 has meanwhile started 12, the second round adds 12, and the third adds nothing and ends
    // the loop.
    for (int round = 0; round < 8; ++round) {
        bool added = false;
        for (pid_t tid : list_threads(pid)) {
            const auto& seized = att.threads();
            if (std::any_of(seized.begin(), seized.end(), [tid](const auto& s) { return s.tid == tid; })) continue;
            if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
                // Only the first failure is kept, and it is reported only when no thread at all
                // could be seized; a failure beside successes is dropped.
                if (first_error == 0) first_error = errno;
                continue;
            }
            att.threads().push_back({tid});
            ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
            added = true;
        }
        if (!added) break;
    }
    // No thread and no error means the listing was empty, as it is for a process that has
    // vanished, hence ESRCH.
    if (att.threads().empty()) return first_error != 0 ? first_error : ESRCH;
    return 0;
}

// The deadline is one point in time shared by all threads, not an allowance for each. Once it has
// passed, each remaining thread still gets one waitpid, so those that have already stopped are
// counted.
void wait_until_stopped(Attachment& att, std::chrono::steady_clock::time_point deadline) {
    for (auto& t : att.threads()) {
        while (!t.stopped) {
            int status = 0;
            // WNOHANG makes this return 0 while the thread still runs, which leads on to the
            // deadline check and the short sleep instead of blocking.
            const pid_t r = ::waitpid(t.tid, &status, __WALL | WNOHANG);
            if (r == t.tid && WIFSTOPPED(status)) {
                // A stop for a signal on its way (not our interrupt) keeps
                // that signal, to be delivered at detach.
                const int sig = WSTOPSIG(status);
                // The bits from 16 up hold the ptrace event. A stop caused by PTRACE_INTERRUPT has
                // a nonzero event there and leaves pending alone; a thread caught with SIGTERM on
                // its way has 0 there and 15 as its stop signal, so pending becomes 15.
                if ((status >> 16) == 0 && sig != SIGTRAP) t.pending = sig;
                t.stopped = true;
            } else if (r == t.tid || (r < 0 && errno != EINTR)) {
                break;  // the thread has ended
            } else if (std::chrono::steady_clock::now() >= deadline) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
}

std::vector<std::uint8_t> read_stack(pid_t pid, const std::vector<Mapping>& maps, std::uint64_t sp,
                                     std::uint64_t& start) {
    const std::uint64_t low = sp > kRedZone ? sp - kRedZone : 0;
    const Mapping* m = mapping_at(maps, sp);
    // An sp outside every mapping may still have its red zone inside one, so low gets a second try
    // before the blind read of 1024 bytes.
    if (m == nullptr) m = mapping_at(maps, low);
    if (m == nullptr) {
        start = low;
        return read_process_memory(pid, low, 1024);
    }
    // With sp 0x7000, low is 0x6f80; if the mapping begins at 0x7000, start is raised to 0x7000.
    // The size cap counts upwards from start, so the frames nearest to sp are the ones kept.
    start = std::max(low, m->start);
    const std::uint64_t end = std::min<std::uint64_t>(m->end, start + kMaxStackBytes);
    return read_process_memory(pid, start, static_cast<std::size_t>(end - start));
}

}  // namespace

// The result is shorter than size when only part could be read, and empty when nothing could;
// callers that need the whole range must compare sizes.
std::vector<std::uint8_t> read_process_memory(pid_t pid, std::uint64_t address, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    std::size_t done = 0;
    // A range that runs into an unreadable page stops there; what came
    // before it is kept.
    while (done < size) {
        iovec local{out.data() + done, size - done};
        iovec remote{reinterpret_cast<void*>(address + done), size - done};
        const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

base::Result<ProcessCapture> capture_process(pid_t pid, std::uint64_t crash_record_address,
                                             std::chrono::milliseconds stop_timeout) {
    ProcessCapture cap;
    cap.pid = pid;
    {
        Attachment att;
        if (const int err = seize_all(pid, att); err != 0) return base::Error(dump_protocol::system_error_text(err));
        wait_until_stopped(att, std::chrono::steady_clock::now() + stop_timeout);

        cap.maps_text = read_proc_file(pid, "maps");
        cap.maps = parse_maps(cap.maps_text);
        cap.status = read_proc_file(pid, "status");
        cap.cmdline = read_proc_file(pid, "cmdline");
        cap.auxv = read_proc_file(pid, "auxv");

        if (crash_record_address != 0) {
            const auto bytes = read_process_memory(pid, crash_record_address, sizeof(CrashRecord));
            CrashRecord record;
            // The address comes from the request, so the bytes count as a record only when the
            // full length was read and both magic and size agree. Otherwise the capture goes on
            // without a crash.
            if (bytes.size() == sizeof record) {
                std::memcpy(&record, bytes.data(), sizeof record);
                if (record.magic == CrashRecord::kMagic && record.size == sizeof record) cap.crash = record;
            }
        }

        for (const auto& t : att.threads()) {
            // PTRACE_GETREGSET works only on a stopped thread.
            if (!t.stopped) continue;
            ThreadCapture tc;
            tc.tid = t.tid;
            iovec iov{&tc.regs, sizeof tc.regs};
            if (::ptrace(PTRACE_GETREGSET, t.tid, reinterpret_cast<void*>(NT_PRSTATUS), &iov) != 0) continue;
            iovec fp{&tc.fpregs, sizeof tc.fpregs};
            tc.have_fpregs = ::ptrace(PTRACE_GETREGSET, t.tid, reinterpret_cast<void*>(NT_PRFPREG), &fp) == 0;
            // The crashing thread now runs its signal handler on another
            // stack: its stack of interest is the one at the fault.
            std::uint64_t sp = tc.regs.rsp;
            // Only the stack window moves to the fault; tc.regs keeps the registers as ptrace
            // returned them.
            if (cap.crash && cap.crash->thread_id == static_cast<std::uint32_t>(t.tid)) sp = cap.crash->gregs[REG_RSP];
            tc.stack = read_stack(pid, cap.maps, sp, tc.stack_start);
            cap.threads.push_back(std::move(tc));
        }
        cap.modules =
            find_modules(cap.maps, [pid](std::uint64_t a, std::size_t n) { return read_process_memory(pid, a, n); });
        // Linux places the initial environment near the high end of the main stack, so a copied
        // stack can include it. The ranges are process addresses, which is why stack_start goes
        // along with each copy; the process's own memory is not written.
        if (const auto block = environment_block(read_proc_file(pid, "stat"))) {
            const auto secrets = agent_variable_values(
                block->start,
                read_process_memory(pid, block->start, static_cast<std::size_t>(block->end - block->start)));
            for (auto& t : cap.threads) blank_ranges(t.stack, t.stack_start, secrets);
        }
    }
    // Seizing can succeed while no thread stops in time or yields its registers; a capture without
    // threads is reported as a failure.
    if (cap.threads.empty()) return base::Error(dump_protocol::system_error_text(ESRCH));
    return cap;
}

}  // namespace kestro_vadu::dump_service
