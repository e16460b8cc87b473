// The application chooser of the desktop for a file that has no usable
// default application: GTK's own dialog, listing every application that
// declares the file's type and, on request, all others.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "base/log.h"
#include "shell/gtk_shell.h"

namespace kestro_vadu::shell {

namespace {

void launch_chosen(GtkDialog* dialog, gint response, gpointer data) {
    auto* file = static_cast<GFile*>(data);
    if (response == GTK_RESPONSE_OK) {
        GAppInfo* info = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog));
        if (info != nullptr) {
            GList files{file, nullptr, nullptr};
            GError* err = nullptr;
            if (!g_app_info_launch(info, &files, nullptr, &err)) {
                base::log::warn(kShellTarget, "[SESSION] The chosen application could not start: {}",
                                err != nullptr ? err->message : "unknown error");
                g_clear_error(&err);
            }
            g_object_unref(info);
        }
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    g_object_unref(file);
}

}  // namespace

base::Result<void> GtkShell::choose_application(const std::filesystem::path& path) {
    const bool queued = run_on_main_thread([path] {
        GFile* file = g_file_new_for_path(path.c_str());
        GtkWidget* dialog = gtk_app_chooser_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, file);
        gtk_app_chooser_widget_set_show_all(
            GTK_APP_CHOOSER_WIDGET(gtk_app_chooser_dialog_get_widget(GTK_APP_CHOOSER_DIALOG(dialog))), TRUE);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        g_signal_connect(dialog, "response", G_CALLBACK(launch_chosen), file);
        gtk_widget_show(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
    });
    if (!queued) return base::Error("the desktop shell has stopped");
    return {};
}

}  // namespace kestro_vadu::shell
