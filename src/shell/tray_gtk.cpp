// The shell's tray icon over the backend the session offers.

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "shell/gtk_shell.h"

namespace kestro_vadu::shell {
namespace {
// Builds the shell's tray icon from the options and passes later changes on to it. The setters
// check the icon id at the time of the call, then hand the change to post, and the posted step
// tests tray_ again before using it. Event handlers are swapped the same way, and icon events are
// dropped once closing_ is set. Decoding runs in the setter itself, so the image cache has its own
// mutex.
constexpr std::string_view kTarget = kShellTarget;
// The agent shows three; a caller that sends others does not grow the set.
constexpr std::size_t kMaxTrayImages = 8;
}  // namespace

// ---------------------------------------------------------------- tray

void GtkShell::create_tray() {
    const auto& tray = options_.context->tray;
    if (!tray) return;
    GError* err = nullptr;
    // A failed connection leaves bus_ null and does not stop here: the error text travels on as
    // no_bus, and the tray can still fall back to XEmbed.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    std::string no_bus;
    if (bus_ == nullptr) {
        no_bus = err != nullptr ? err->message : "unknown error";
        g_clear_error(&err);
    }
    GdkPixbuf* image = nullptr;
    if (auto px = tray_image(tray->icon_png); px)
        image = *px;
    else
        base::log::warn(kTarget, "[TRAY] {}", px.error().text);

    TrayCallbacks callbacks{[this](const TrayIconEvent& e) {
                                if (!closing_ && tray_icon_handler_) tray_icon_handler_(e);
                            },
                            [this](std::string_view id) {
                                if (!closing_ && tray_menu_handler_) tray_menu_handler_(id);
                            }};
    const std::string& title = options_.context->identity.product_name;
    // The host may come later than the agent: the tray follows it.
    tray_ = make_following_tray(bus_, no_bus, options_.context->identity.identifier, title, image, callbacks);
    if (image != nullptr) g_object_unref(image);
    if (tray_) {
        tray_->set_menu_on_left_click(tray->menu_on_left_click);
        tray_id_ = tray->id;
        tray_present_ = true;
    }
}

// The caller must drop the returned reference, on a hit as on a miss. After a miss the image holds
// two: one for the caller and one for the cache. Equal bytes give the same GdkPixbuf, so data
// attached to it, such as scaled tray pixmaps, is reused.
base::Result<GdkPixbuf*> GtkShell::tray_image(std::span<const std::uint8_t> png) {
    std::lock_guard lk(tray_images_mu_);
    for (const auto& [bytes, image] : tray_images_)
        if (std::equal(bytes.begin(), bytes.end(), png.begin(), png.end())) return GDK_PIXBUF(g_object_ref(image));
    auto px = decode_png(png);
    if (!px) return px.error();
    // The oldest insertion goes, not the least recently used, as hits do not reorder the list.
    // With eight kept, a ninth new image drops the first.
    if (tray_images_.size() == kMaxTrayImages) {
        g_object_unref(tray_images_.front().second);
        tray_images_.erase(tray_images_.begin());
    }
    tray_images_.emplace_back(std::vector<std::uint8_t>(png.begin(), png.end()), GDK_PIXBUF(g_object_ref(*px)));
    return *px;
}

bool GtkShell::has_tray(std::string_view id) {
    return tray_present_ && id == tray_id_;
}

base::Result<void> GtkShell::set_tray_icon(std::string_view id, std::span<const std::uint8_t> png) {
    if (!has_tray(id)) return base::Error(fmt::format("no tray icon `{}`", id));
    auto px = tray_image(png);
    if (!px) return px.error();
    GdkPixbuf* image = *px;
    // The posted step owns the image reference and drops it even when there is no tray to take the
    // icon.
    post([this, image] {
        if (tray_) tray_->set_icon(image);
        g_object_unref(image);
    });
    return {};
}

void GtkShell::set_tray_tooltip(std::string_view id, std::string tooltip) {
    if (!has_tray(id)) return;
    post([this, tooltip = std::move(tooltip)] {
        if (tray_) tray_->set_tooltip(tooltip);
    });
}

base::Result<void> GtkShell::set_tray_menu(std::string_view id, Menu menu) {
    if (!has_tray(id)) return base::Error(fmt::format("no tray icon `{}`", id));
    post([this, menu = std::move(menu)] {
        if (tray_) tray_->set_menu(menu);
    });
    return {};
}

void GtkShell::set_tray_menu_on_left_click(std::string_view id, bool on) {
    if (!has_tray(id)) return;
    post([this, on] {
        if (tray_) tray_->set_menu_on_left_click(on);
    });
}

void GtkShell::on_tray_menu_event(std::function<void(std::string_view item_id)> handler) {
    post([this, handler = std::move(handler)]() mutable { tray_menu_handler_ = std::move(handler); });
}

void GtkShell::on_tray_icon_event(std::function<void(const TrayIconEvent&)> handler) {
    post([this, handler = std::move(handler)]() mutable { tray_icon_handler_ = std::move(handler); });
}

}  // namespace kestro_vadu::shell
