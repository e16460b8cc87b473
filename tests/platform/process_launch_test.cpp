/*
 * Runs small shell scripts through the real system launcher and checks what the started program
 * sees of the agent. Each script writes its findings to files in a temporary folder. Because the
 * launch is detached, the test waits for a file that the script renames into place as its last
 * step, and only then reads the results. Covered are the arguments, the session, inherited
 * descriptors, a start from an open descriptor, and the reasons given when a start fails.
 */
#include "platform/process_launch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "support/eventually.h"

namespace kestro_vadu::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ProcessLauncher, TheProgramRunsInASessionOfItsOwnWithOnlyItsArguments) {
    testing::TempDir dir;
    // A descriptor the agent holds without close-on-exec must not reach the
    // program.
    const int held = ::open((dir.path() / "held").c_str(), O_WRONLY | O_CREAT, 0600);
    // Numbers 0 to 2 are the standard streams, which a program may have open anyway and which
    // would prove nothing.
    ASSERT_GE(held, 3);
    const fs::path script = dir.path() / "program with space.run";
    const std::string out = script.string();
    // The move to .done comes last, so once that name exists the other files are complete. The
    // single pair of braces takes the number of the held descriptor.
    testing::write_file(script, fmt::format(R"(#!/bin/sh
for a in "$@"; do printf '[%s]\n' "$a"; done > "$0.args"
cat /proc/$$/stat > "$0.stat"
if [ -e /proc/$$/fd/{} ]; then echo held; else echo closed; fi > "$0.fd"
mv "$0.args" "$0.done"
)",
                                            held));
    fs::permissions(script, fs::perms::owner_all);

    auto launcher = make_system_process_launcher();
    ASSERT_TRUE(launcher->launch_detached({script}, {"/A", "two words", ""}).ok());
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(out + ".done"); }, 10s));
    ::close(held);

    EXPECT_EQ(testing::read_file(out + ".done"), "[/A]\n[two words]\n[]\n");
    EXPECT_EQ(testing::read_file(out + ".fd"), "closed\n");
    // "pid (comm) state ppid pgrp session ...", where comm may hold blanks.
    const std::string stat_line = testing::read_file(out + ".stat");
    // Starts after the last closing bracket, since the script's name has blanks that would shift
    // the fields.
    std::istringstream stat(stat_line.substr(stat_line.rfind(')') + 1));
    std::string state, ppid, pgrp, session;
    stat >> state >> ppid >> pgrp >> session;
    // A session's id is the pid of its leader, so equality shows that the program leads its own
    // session.
    EXPECT_EQ(session, stat_line.substr(0, stat_line.find(' ')));
    EXPECT_NE(pgrp, std::to_string(::getpgrp()));
}

TEST(ProcessLauncher, AProgramStartedFromItsDescriptorRunsTheBytesItReads) {
    testing::TempDir dir;
    const fs::path script = dir.path() / "installer.run";
    const std::string out = (dir.path() / "out").string();
    // Descriptors the agent holds without close-on-exec, below and above the
    // program's own: neither reaches the program.
    const int low = ::open((dir.path() / "held").c_str(), O_WRONLY | O_CREAT, 0600);
    const int high = ::fcntl(low, F_DUPFD, 20);
    ASSERT_GE(low, 3);
    ASSERT_GE(high, 20);
    // The output path is written out in full, because $0 is a path under /proc/self/fd here and no
    // file could be made beside it.
    testing::write_file(script, fmt::format(R"(#!/bin/sh
echo "ran from $0" > '{0}.tmp'
for fd in {1} {2}; do if [ -e /proc/$$/fd/$fd ]; then echo "held $fd"; fi; done >> '{0}.tmp'
mv '{0}.tmp' '{0}'
)",
                                            out, low, high));
    fs::permissions(script, fs::perms::owner_all);
    const int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The name now holds something else.
    testing::write_file(dir.path() / "other", "#!/bin/sh\necho other > '" + out + "'\n");
    fs::permissions(dir.path() / "other", fs::perms::owner_all);
    // The rename changes only what the name refers to; fd still refers to the first script. A
    // launch by name would write "other".
    fs::rename(dir.path() / "other", script);

    auto launcher = make_system_process_launcher();
    ASSERT_TRUE(launcher->launch_detached({script, fd}, {"/A"}).ok());
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(out); }, 10s));
    ::close(fd);
    ::close(low);
    ::close(high);
    EXPECT_EQ(testing::read_file(out), "ran from /proc/self/fd/" + std::to_string(kProgramDescriptor) + "\n");
}

TEST(ProcessLauncher, AProgramThatCannotStartGivesTheSystemsReason) {
    testing::TempDir dir;
    auto launcher = make_system_process_launcher();
    auto missing = launcher->launch_detached({dir.path() / "missing.run"}, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "No such file or directory");

    const fs::path not_executable = dir.path() / "plain.run";
    testing::write_file(not_executable, "#!/bin/sh\n");
    // Without any execute bit the start is refused even to root.
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    auto refused = launcher->launch_detached({not_executable}, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, "Permission denied");
}

}  // namespace
}  // namespace kestro_vadu::platform
