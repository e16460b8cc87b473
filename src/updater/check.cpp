/*
 * Runs one update check from start to finish. `run_update_check` passes its local gates before
 * touching the network, then has `fetch_update_manifest` try the candidate addresses in order
 * until one manifest decodes, normalises and fits both product and platform. Only a newer version
 * leads on to the download, and the installer is started last, after a fresh look at whether
 * editing is going on. The `CheckContext` supplies the system queries and the stop token that the
 * fetches and the download share.
 */
#include "updater/check.h"

#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "base/version.h"
#include "platform/constants.h"
#include "platform/os_version.h"
#include "updater/address_policy.h"
#include "updater/install_location.h"
#include "updater/installer.h"
#include "updater/switches.h"

namespace kestro_vadu::updater {
namespace {

constexpr std::chrono::seconds kManifestTimeout{20};
// A body of exactly 1,048,576 bytes is still accepted; one of 1,048,577 is not.
constexpr std::size_t kManifestLimit = 1'048'576;

}  // namespace

CheckContext system_check_context(std::string built_in_base, std::shared_ptr<platform::ProcessLauncher> launcher,
                                  std::function<BusyCounts()> busy, std::stop_token stop) {
    CheckContext c;
    c.built_in_base = std::move(built_in_base);
    c.launcher = std::move(launcher);
    c.busy = std::move(busy);
    c.stop = std::move(stop);
    // The lambda picks the overload without arguments; the bare name would be ambiguous, since
    // `is_installed_location` has two.
    c.installed = [] { return is_installed_location(); };
    c.updates_folder = updates_folder;
    c.os_version = platform::os_version;
    return c;
}

base::Result<UpdateManifest> fetch_manifest_candidate(const api::HttpClient& client, const std::string& url,
                                                      std::stop_token stop) {
    auto request = update_request(url, std::move(stop));
    if (!request) return base::Error("failed to fetch update manifest: " + request.error().text);

    // The sink's callbacks write here by reference, so that after the transfer the reason for
    // ending it is still known.
    struct {
        bool got_head = false;
        int status = 0;
        bool too_large = false;
        std::string body;
    } st;
    api::Request req = std::move(*request);
    // The body is collected here rather than by the client so that a server
    // sending without end is cut off once it has said too much.
    req.sink = api::BodySink{[&](int status, const api::Headers&) {
                                 // A bad status is only recorded here. The transfer ends at the
                                 // first piece of body, and an answer without a body is caught by
                                 // the status check after `execute`.
                                 st.got_head = true;
                                 st.status = status;
                                 return true;
                             },
                             [&](std::string_view data) -> base::Result<void> {
                                 if (st.status < 200 || st.status > 299) return base::Error("unexpected status");
                                 // One byte past the limit tells a longer body.
                                 st.body.append(data.substr(0, kManifestLimit + 1 - st.body.size()));
                                 // The subtraction above cannot wrap, because going past the limit
                                 // ends the transfer and a later call never starts above it. With
                                 // 1,048,570 bytes held and 100 arriving, 7 are appended, which
                                 // makes 1,048,577 and trips this test.
                                 if (st.body.size() > kManifestLimit) {
                                     st.too_large = true;
                                     return base::Error("update manifest too large");
                                 }
                                 return {};
                             }};
    auto answer = client.execute(std::move(req));

    // The reasons noted by the sink are tested before the transport error: a transfer the sink
    // itself cut short would otherwise be reported as a failed read, hiding the status or the size
    // that caused it.
    if (st.got_head && (st.status < 200 || st.status > 299))
        return base::Error(fmt::format("unexpected update manifest status {}", st.status));
    if (st.too_large) return base::Error("update manifest too large");
    // Once the head has arrived the failure belongs to reading the body; before that, to reaching
    // the server.
    if (auto* e = std::get_if<api::TransportError>(&answer))
        return base::Error(
            fmt::format("failed to {} update manifest: {}", st.got_head ? "read" : "fetch", api::error_chain_text(*e)));
    const auto& response = std::get<api::Response>(answer);
    if (!response.is_success())
        return base::Error(fmt::format("unexpected update manifest status {}", response.status));

    auto decoded = decode_update_manifest(st.body);
    if (!decoded) return base::Error("failed to decode update manifest: " + decoded.error().text);
    // Normalising can fail too, and the caller then moves on to the next candidate just as it does
    // after a failed fetch.
    return normalize_manifest(std::move(*decoded));
}

base::Result<UpdateManifest> fetch_update_manifest(std::string_view manifest_base, std::string_view current_version,
                                                   const std::optional<std::string>& platform,
                                                   const CheckContext& context) {
    auto client = api::base_http_client_builder().timeout(kManifestTimeout).build();
    if (!client) return base::Error("HTTP client error: " + client.error().text);
    // A context without a version query is treated like a system whose version is unknown.
    const std::string os_version = manifest_os_version(context.os_version ? context.os_version() : std::nullopt);
    auto candidates = manifest_candidate_urls(manifest_base, current_version, platform, os_version);
    if (!candidates) return candidates.error();

    std::optional<std::string> last_error;
    for (const std::string& url : *candidates) {
        auto manifest = fetch_manifest_candidate(*client, url, context.stop);
        if (!manifest) {
            base::log::warn(kLogTarget, "[UPDATER] Manifest candidate failed {}: {}", url, manifest.error().text);
            last_error = manifest.error().text;
            continue;
        }
        // A manifest that was fetched and decoded can still be turned down here or by the platform
        // test below. Neither ends the search: the reason is kept and the next address is tried.
        if (!manifest_looks_like_product(*manifest)) {
            base::log::warn(kLogTarget,
                            "[UPDATER] Ignoring manifest that does not look like Kestro Vadu (url={} name={})", url,
                            quote_value(manifest->name));
            last_error = fmt::format("manifest at {} does not look like Kestro Vadu", url);
            continue;
        }
        if (!manifest_matches_platform(*manifest)) {
            base::log::warn(kLogTarget, "[UPDATER] Ignoring manifest that does not match {} (url={} name={})",
                            platform::kOsName, url, quote_value(manifest->name));
            last_error = fmt::format("manifest at {} does not match platform {}", url, platform::kOsName);
            continue;
        }
        base::log::info(kLogTarget, "[UPDATER] Manifest fetched from {}: version={} name={}", url, manifest->version,
                        manifest->name);
        return std::move(*manifest);
    }
    if (last_error) return base::Error(*last_error);
    // Reached only when the candidate list was empty, since each pass through the loop either
    // returns or sets `last_error`.
    return base::Error("no valid update manifest candidates from " + quote_value(manifest_base));
}

base::Result<CheckOutcome> run_update_check(std::string_view current_version,
                                            const std::optional<std::string>& platform, const CheckContext& context) {
    if (!env_flag(kEnabledVariable, true)) {
        base::log::info(kLogTarget, "[UPDATER] Automatic updates disabled");
        return CheckOutcome{};
    }
    auto manifest_base = manifest_base_url(context.built_in_base);
    if (!manifest_base) {
        base::log::info(kLogTarget, "[UPDATER] No manifest URL configured — automatic updates inactive");
        return CheckOutcome{};
    }
    // The force switch skips the location test altogether. Without it, a context that has no
    // `installed` function counts as not installed.
    if (!env_flag(kForceVariable, false) && !(context.installed && context.installed())) {
        base::log::info(kLogTarget, "[UPDATER] Skipping auto-update outside the installed app path");
        return CheckOutcome{};
    }

    auto manifest = fetch_update_manifest(*manifest_base, current_version, platform, context);
    if (!manifest) return manifest.error();
    // The running version goes first and the manifest's second; swapped, an older manifest would
    // pass as an update.
    if (!base::is_newer_version(current_version, manifest->version)) {
        base::log::info(kLogTarget, "[UPDATER] No newer version available (current={}, remote={})", current_version,
                        manifest->version);
        return CheckOutcome{};
    }
    base::log::info(kLogTarget, "[UPDATER] Update available: {} → {} ({}){}", current_version, manifest->version,
                    manifest->name, manifest->comment.empty() ? std::string() : " — " + manifest->comment);

    // `updates_folder` is called without a test for being set, unlike the other functions of the
    // context, so every context that can get this far must provide it.
    auto installer = download_installer(*manifest, context.updates_folder(), context.stop);
    if (!installer) return installer.error();

    // Asked after the download, which can take long enough for editing to begin. The installer
    // stays in the updates folder, where the next check can reuse it if its MD5 still matches the
    // manifest.
    if (context.busy) {
        if (BusyCounts now = context.busy(); now.any()) return CheckOutcome{false, now};
    }
    if (!context.launcher)
        return base::Error("failed to launch installer " + installer->path().string() + ": no launcher");
    // The launcher is handed the descriptor of the verified file, so `installer` has to stay alive
    // until this call returns; its destructor closes that descriptor.
    if (auto r = launch_installer(*installer, *context.launcher); !r) return r.error();
    base::log::info(kLogTarget, "[UPDATER] Update launched from {}", installer->path().string());
    return CheckOutcome{true, std::nullopt};
}

}  // namespace kestro_vadu::updater
