#pragma once
// What the report and crash-upload tests share: a throwaway data folder and
// private temporary folder, a fixed computer name and time zone, the fake
// support server and a clock set to 14:05:09 on 31 January 2025.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/known_folders.h"
#include "support/fake_clock.h"
#include "support/fake_support_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support_report/support_client.h"

namespace kestro_vadu::testing {

// Sets an environment variable (or removes it) for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
        ::tzset();
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
        ::tzset();
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Any standard decoder will do; zlib's own, told to expect gzip framing.
inline std::string gunzip(const std::string& gz) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    char buf[1 << 15];
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END);
    EXPECT_EQ(z.avail_in, 0u) << "one member and nothing after it";
    inflateEnd(&z);
    return out;
}

// 14:05:09 UTC on 31 January 2025.
inline std::chrono::system_clock::time_point report_moment() {
    return std::chrono::system_clock::from_time_t(1738332309);
}

class SupportFixture : public ::testing::Test {
protected:
    support_report::SupportAccount account() const { return {server_.base_url(), server_.user(), server_.password()}; }
    std::filesystem::path data() const { return home_.data_folder(); }
    std::filesystem::path logs() const { return data() / "logs"; }
    std::filesystem::path user_temp() const { return platform::user_temp_folder(); }

    TempHome home_;
    TempDir tmp_;
    ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
    ScopedEnv tz_{"TZ", "UTC"};
    ScopedEnv computer_{"COMPUTERNAME", "PC"};
    FakeSupportServer server_;
    FakeClock clock_{report_moment()};
    LogCapture log_;
};

}  // namespace kestro_vadu::testing
