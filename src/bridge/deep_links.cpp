/*
 * Turns deep-link URLs into edit requests for the front end. on_deep_link_event() parses a list of
 * URLs and passes each to handle_deep_link(), which drops repeats, extracts the request, pings the
 * platform and shows the panel. A task of its own then runs dispatch_vadu_request(), which emits
 * the request or queues it. The caller owns the RecentDeepLinks and must pass the same one each
 * time, or repeats go unnoticed.
 */
#include "bridge/deep_links.h"

#include "api/registry.h"
#include "base/log.h"
#include "bridge/params.h"
#include "bridge/pending_requests.h"
#include "bridge/url_text.h"
#include "secure_storage/platform_key.h"

namespace kestro_vadu::bridge {
namespace {
constexpr auto kTarget = base::log::kCoreTarget;
}

// Drops expired entries first, then looks for the URL among the rest. A refused repeat does not
// renew the time: a URL accepted at 0 s is refused at 4 s and accepted again at 10 s.
bool RecentDeepLinks::accept(const std::string& url) {
    // The steady clock keeps the window right when the system time is changed.
    const auto now = clock_.steady_now();
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [&](const auto& e) { return now - e.second >= kDeepLinkRepeatWindow; });
    for (const auto& e : entries_)
        if (e.first == url) return false;
    entries_.emplace_back(url, now);
    return true;
}

std::variant<DeepLinkRequest, std::string> deep_link_request(std::string_view query) {
    const QueryMap params = parse_query_string(query);
    auto file_id = find_param(params, kFileIdNames);
    auto platform = find_param(params, kPlatformUrlNames);
    if (!file_id || !platform) {
        std::string names;
        // Collects names only, so the values of the query stay out of the warning. An empty query
        // gives an empty text, which still means a refusal.
        for (const auto& [name, value] : params) {
            if (!names.empty()) names += ", ";
            names += name;
        }
        return names;
    }
    return DeepLinkRequest{std::move(*file_id), find_param(params, kFolderIdNames).value_or(default_folder_id()),
                           secure_storage::ensure_https_scheme(*platform), find_param(params, kNonceNames)};
}

// The URL is recorded before its parameters are checked, so a repeat of an incomplete link is also
// ignored and warns only once within the window.
void handle_deep_link(agent::Application& app, RecentDeepLinks& recent, const std::string& url) {
    if (!recent.accept(url)) {
        base::log::debug(kTarget, "[DEEP-LINK] Ignoring duplicate delivery of {}", sanitize_url_for_log(url));
        return;
    }
    auto request = deep_link_request(url_query(url));
    if (auto* names = std::get_if<std::string>(&request)) {
        base::log::warn(kTarget,
                        "[DEEP-LINK] Missing required params (need file + platform) — got [{}]. If the file id is "
                        "there under another name, this agent is too old for it.",
                        *names);
        return;
    }
    auto& r = std::get<DeepLinkRequest>(request);
    // The task pings only a paired platform, and at its registered address.
    if (r.nonce) ping_server_task(app.runtime(), r.platform_url, *r.nonce, app.state().clients);
    app.show_panel();
    // The request is moved into the task, so the ping above has to come first; app is captured by
    // reference and must outlive the task.
    app.runtime().spawn("deep-link", [&app, r = std::move(r)](std::stop_token) { dispatch_vadu_request(app, r); });
}

void on_deep_link_event(agent::Application& app, RecentDeepLinks& recent, const std::vector<std::string>& urls) {
    std::vector<std::string> parsed;
    // Parses the whole list before handling any of it, so one bad text means that no URL has taken
    // effect.
    for (const auto& text : urls) {
        auto url = parse_url_text(text);
        if (!url) return;
        parsed.push_back(std::move(*url));
    }
    for (const auto& url : parsed) {
        base::log::info(kTarget, "[DEEP-LINK] Received: {}", sanitize_url_for_log(url));
        handle_deep_link(app, recent, url);
    }
}

// Both conditions are needed to emit; if either is missing, the request is queued with the current
// time in Unix seconds.
void dispatch_vadu_request(agent::Application& app, const DeepLinkRequest& r, const base::Clock& clock) {
    auto& state = app.state();
    const bool has_client = api::platform_client(state.clients, r.platform_url).has_value();
    if (has_client && state.frontend_ready->load()) {
        base::log::info(kTarget, "[DEEP-LINK] Dispatching edit-request for file={} platform={}", r.file_id,
                        r.platform_url);
        app.emit("vadu-request", vadu_request_payload(r.file_id, r.folder_id, r.platform_url, r.nonce));
        return;
    }
    base::log::info(kTarget,
                    "[DEEP-LINK] Deferring edit-request for file={} platform={} (client={}, frontend_ready={})",
                    r.file_id, r.platform_url, has_client, state.frontend_ready->load());
    defer_vadu_request(
        PendingVaduRequest{r.file_id, r.folder_id, r.platform_url, r.nonce, base::unix_seconds(clock.now())},
        state.pending_vadu_requests);
}

std::optional<std::string> second_instance_url(const std::vector<std::string>& args) {
    if (args.size() != 2) return std::nullopt;
    auto url = parse_url_text(args[1]);
    // Tests the parsed form, and the colon keeps a longer scheme such as "lmeditx:" from matching.
    // The argument itself is returned as it was given.
    if (!url || !url->starts_with(std::string(kDeepLinkScheme) + ":")) return std::nullopt;
    return args[1];
}

}  // namespace kestro_vadu::bridge
