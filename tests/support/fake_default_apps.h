/*
 * Answers default-application queries from a map of extension to App, filled by the test through
 * set_app. Launches and opens start nothing: each is recorded and then answered with the
 * configured result. One mutex guards the map, the open error and both records.
 */
#pragma once
// A desktop whose default applications the test decides: which program
// each extension opens with, whether that program exists, what a launch
// reports, and every launch and open it was asked for.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/default_app.h"

namespace kestro_vadu::testing {

class FakeDefaultApps final : public platform::DefaultApps {
public:
    struct App {
        std::string executable;
        bool exists = true;
        std::optional<std::string> display_name;
        std::optional<std::uint32_t> pid;
        std::optional<std::string> launch_error;
    };

    // The application of files whose name ends in "." + extension.
    void set_app(std::string extension, App app) {
        std::lock_guard lk(mu_);
        apps_[std::move(extension)] = std::move(app);
    }
    void set_open_error(std::optional<std::string> e) {
        std::lock_guard lk(mu_);
        open_error_ = std::move(e);
    }

    base::Result<platform::DefaultApp> default_app(const std::filesystem::path& file) override {
        std::lock_guard lk(mu_);
        const App* a = find(file);
        if (a == nullptr) return base::Error("no default application for application/octet-stream");
        return platform::DefaultApp{"test/type", a->executable, a->exists, a->display_name};
    }
    base::Result<platform::LaunchedApp> launch_default(const std::filesystem::path& file) override {
        std::lock_guard lk(mu_);
        // Recorded before the lookup, so launched() also lists files that have no application or
        // whose launch fails.
        launched_.push_back(file);
        const App* a = find(file);
        if (a == nullptr) return base::Error("no default application for application/octet-stream");
        // Only launch_error makes a known application fail; exists is not looked at here, so a
        // test that wants a missing program to fail must set both.
        if (a->launch_error) return base::Error(*a->launch_error);
        return platform::LaunchedApp{a->display_name, a->executable, a->pid};
    }
    // Does not consult the application map: the outcome depends on open_error_ alone, whatever the
    // extension.
    base::Result<void> open(const std::filesystem::path& file) override {
        std::lock_guard lk(mu_);
        opened_.push_back(file);
        if (open_error_) return base::Error(*open_error_);
        return {};
    }

    std::vector<std::filesystem::path> launched() const {
        std::lock_guard lk(mu_);
        return launched_;
    }
    std::vector<std::filesystem::path> opened() const {
        std::lock_guard lk(mu_);
        return opened_;
    }

private:
    // Call with mu_ held, and use the result only while holding it, as it points into apps_.
    const App* find(const std::filesystem::path& file) const {
        const std::string ext = file.extension().string();
        // extension() includes the dot, which is cut off: "a.tar.gz" gives ".gz" and looks up
        // "gz". A name without an extension looks up the empty key. Case matters, so "PDF" does
        // not match "pdf".
        auto it = apps_.find(ext.empty() ? "" : ext.substr(1));
        return it == apps_.end() ? nullptr : &it->second;
    }

    mutable std::mutex mu_;
    std::map<std::string, App> apps_;
    std::optional<std::string> open_error_;
    std::vector<std::filesystem::path> launched_, opened_;
};

}  // namespace kestro_vadu::testing
