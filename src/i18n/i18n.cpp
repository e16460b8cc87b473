/*
 * Turns message keys into English or French text from one constant table. The language is worked
 * out at the first lookup, from the saved setting or else the system's, and then kept in an atomic
 * that later lookups share. Setting a language replaces that value, so it affects the lookups that
 * follow but not the texts already handed out. Texts with "{}" in them are completed one
 * placeholder at a time.
 */
#include "i18n/i18n.h"

#include <array>
#include <atomic>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "cache/local_files.h"
#include "platform/ui_language.h"

namespace kestro_vadu::i18n {
namespace {

constexpr std::string_view kLogTarget = "kestro_vadu_lib::i18n";

// The views point at string literals, which live as long as the program, so t can hand them out
// without a copy. The table's size is written out by hand and has to grow with each new entry: one
// too many does not compile, while a size set too high leaves blank entries at the end.
struct Message {
    // Compared byte for byte, so case counts. If a key stood in the table twice, the first entry
    // would be used.
    std::string_view key;
    std::string_view en;
    // Needs the same placeholders in the same order as the English text, because they are filled
    // from left to right without names. For "err.sync_gave_up" the number of attempts comes first
    // and the error second in both.
    std::string_view fr;
};

// Dashes are em dashes; French guillemets are set off by plain spaces.
constexpr std::array<Message, 49> kMessages = {{
    {"tray.quit", "Quit", "Quitter"},
    {"tray.language", "Language", "Langue"},
    {"tray.auto_send", "Automatically send crash reports", "Envoi automatique des rapports de crash"},
    {"tray.send_report", "Send a debug report", "Envoyer un rapport de débogage"},
    {"tray.tooltip_offline", "Offline — uploads pending", "Hors ligne — envois en attente"},
    {"tray.tooltip_sync_failed_one", "1 file could not be saved", "1 fichier n'a pas pu être enregistré"},
    {"tray.tooltip_sync_failed_many", "{} files could not be saved", "{} fichiers n'ont pas pu être enregistrés"},
    {"notif.crash_sent.title", "Kestro Vadu — Crash report sent", "Kestro Vadu — Rapport de crash envoyé"},
    {"notif.crash_sent.body", "A crash report from the previous session was sent to support ({}).",
     "Un rapport de crash de la session précédente a été envoyé au support ({})."},
    {"notif.report_sent.title", "Kestro Vadu — Report sent", "Kestro Vadu — Rapport envoyé"},
    {"notif.report_sent.body", "The debug report was sent successfully.",
     "Le rapport de débogage a été envoyé avec succès."},
    {"notif.report_failed.title", "Kestro Vadu — Report failed", "Kestro Vadu — Échec du rapport"},
    {"notif.report_failed.body", "Could not send the report: {}", "Impossible d'envoyer le rapport : {}"},
    {"notif.recovery_conflict.title", "Kestro Vadu — Conflict detected after restart",
     "Kestro Vadu — Conflit détecté après redémarrage"},
    {"notif.recovery_conflict.body",
     "The file \"{}\" was modified both locally and on the server while the agent was stopped. Re-open the file from "
     "Kestro to resolve the conflict.",
     "Le fichier \"{}\" a été modifié localement et sur le serveur pendant l'arrêt de l'agent. Ré-ouvrez le fichier "
     "depuis Kestro pour résoudre le conflit."},
    {"notif.recovery_failed.title", "Kestro Vadu — Recovery failed", "Kestro Vadu — Récupération échouée"},
    {"notif.recovery_failed.body", "The file \"{}\" was modified locally but could not be synced after a restart.",
     "Le fichier \"{}\" a été modifié localement mais n'a pas pu être synchronisé après un redémarrage."},
    {"notif.sync_failed.title", "Could not save \"{}\"", "Impossible d'enregistrer « {} »"},
    {"notif.sync_failed.body", "Your changes are kept on your computer. Open Kestro Vadu to retry.",
     "Vos modifications sont conservées sur votre ordinateur. Ouvrez Kestro Vadu pour réessayer."},
    {"notif.sync_failed.action", "Open", "Ouvrir"},
    {"notif.saved_after_finish.title", "\"{}\" was saved after its session was finished",
     "« {} » a été enregistré après la fin de sa session"},
    {"notif.saved_after_finish.body",
     "This save is only on your computer: the server does not have it and the file is no longer locked for others. "
     "Open the file again to send it.",
     "Cet enregistrement n'est que sur votre ordinateur : le serveur ne l'a pas et le fichier n'est plus verrouillé "
     "pour les autres. Rouvrez le fichier pour l'envoyer."},
    {"notif.saved_after_finish.action", "Open again", "Rouvrir"},
    {"notif.finished_conflict.body",
     "The file \"{}\" was saved after its editing session was finished, and modified on the server too. Re-open the "
     "file from Kestro to resolve the conflict.",
     "Le fichier \"{}\" a été enregistré après la fin de sa session d'édition, et modifié sur le serveur aussi. "
     "Ré-ouvrez le fichier depuis Kestro pour résoudre le conflit."},
    {"err.not_paired", "Application not paired — start pairing from the agent",
     "Application non appairée — l'utilisateur doit lancer l'appairage depuis l'agent"},
    {"err.no_account", "No paired account for {} — use the pairing view.",
     "Aucun compte pairé pour {} — utilisez la vue d'appairage."},
    {"err.session_active", "An editing session is already active for this file",
     "Une session d'édition est déjà active pour ce fichier"},
    {"err.session_not_found", "Session not found", "Session introuvable"},
    {"err.pairing_empty", "The pairing code is empty.", "Le code d'appairage est vide."},
    {"err.pairing_unknown", "This code is not recognized or has expired. Request a new code from the platform.",
     "Ce code n'est pas reconnu ou a expiré. Demande un nouveau code depuis la plateforme."},
    {"err.pairing_pending", "The code is valid but the platform hasn't sent anything yet. Try again in a few seconds.",
     "Le code est valide mais la plateforme n'a encore rien envoyé. Réessaie dans quelques secondes."},
    {"err.no_write_permission", "You don't have write permission on this file",
     "Vous n'avez pas les droits d'écriture sur ce fichier"},
    {"err.download_failed", "Download failed: {}", "Téléchargement échoué : {}"},
    {"err.file_locked", "File is already locked: {}", "Fichier déjà verrouillé : {}"},
    {"err.lock_denied", "Permission denied to lock this file",
     "Vous n'avez pas l'autorisation de verrouiller ce fichier"},
    {"err.lock_failed", "Failed to lock file: {}", "Verrouillage du fichier échoué : {}"},
    {"err.open_failed", "Failed to open file with default application",
     "Impossible d'ouvrir le fichier avec l'application par défaut"},
    {"err.file_gone", "This file no longer exists on the server — it was deleted or moved. It cannot be synchronised.",
     "Ce fichier n'existe plus sur le serveur — il a été supprimé ou déplacé. La synchronisation est impossible."},
    {"err.stale_link",
     "This link no longer leads to the file: a newer version may have replaced it, or it was deleted. Reload the "
     "platform page, then try again.",
     "Ce lien ne mène plus au fichier : une version plus récente l'a peut-être remplacé, ou il a été supprimé. "
     "Rechargez la page de la plateforme, puis réessayez."},
    {"err.open_picker_failed", "Failed to launch the app picker: {}",
     "Impossible de lancer le sélecteur d'application : {}"},
    {"err.open_cancelled", "Open cancelled: no application selected",
     "Ouverture annulée : aucune application sélectionnée"},
    {"err.open_failed_detail", "Failed to open file: {}", "Impossible d'ouvrir le fichier : {}"},
    {"err.sync_gave_up", "Upload failed after {} attempts: {}", "Synchronisation échouée après {} tentatives : {}"},
    {"err.no_pending_upload", "No pending upload for this file", "Aucun envoi en attente pour ce fichier"},
    {"err.unknown_recovery_action", "Unknown choice for a recovered file: {}",
     "Choix inconnu pour un fichier récupéré : {}"},
    {"err.auth_expired", "Session expired — re-pair this account to continue.",
     "Session expirée — ré-appairez ce compte pour continuer."},
    {"msg.choose_app", "No application is associated with \"{}\". Choose one:",
     "Aucune application n'est associée à « {} ». Choisissez-en une :"},
    {"file.version_of", "version {} from {}", "version {} du {}"},
    {"file.my_version_of", "my version from {}", "ma version du {}"},
}};

// 0: not chosen yet, else a Language. Two first uses at once choose the same.
std::atomic<std::uint8_t> g_language{0};

}  // namespace

// Whatever is not French gives "en". Both codes lead back to the same language through
// language_from_text.
std::string_view language_code(Language language) {
    return language == Language::French ? "fr" : "en";
}

// Only the first two bytes count, in either case: "fr", "FR" and "fr-CA" give French, while
// "de-DE" and "en-US" give English. An empty text gives English too, so there is no failure to
// handle.
Language language_from_text(std::string_view text) {
    // Taking two bytes from a shorter text yields what there is, and does not throw even when it
    // is empty.
    auto lowered = base::ascii_lower(text.substr(0, 2));
    return lowered == "fr" ? Language::French : Language::English;
}

// Does its work once: the setting and the system are asked only while nothing is stored, and later
// calls cost a single atomic read.
Language current_language() {
    // Zero stands for "not chosen", so no Language may have the value 0, or it would be looked up
    // afresh on each call. Relaxed order is enough because no other data is published through this
    // value.
    if (auto cached = g_language.load(std::memory_order_relaxed)) return static_cast<Language>(cached);
    // A setting that is present wins over the system, whatever its value.
    std::string candidate;
    // With "de" in the settings on a French system the result is English, since the system is
    // asked only when there is no setting at all. When neither gives a value the candidate stays
    // empty, which also means English.
    if (auto setting = cache::load_settings().language)
        candidate = std::move(*setting);
    else if (auto system = platform::preferred_ui_language())
        candidate = std::move(*system);
    Language chosen = language_from_text(candidate);
    // Threads that arrive here together may each store their result; nobody has to wait for
    // another.
    g_language.store(static_cast<std::uint8_t>(chosen), std::memory_order_relaxed);
    return chosen;
}

// Changes the running program only and writes nothing to the settings. It accepts the same forms
// as language_from_text, so an unknown code switches to English. Called before the first lookup,
// it also keeps the settings and the system from being asked.
void set_current_language(std::string_view code) {
    g_language.store(static_cast<std::uint8_t>(language_from_text(code)), std::memory_order_relaxed);
}

// Searches the table from the start, which is cheap at this size. Placeholders come back unfilled.
std::string_view t(std::string_view key) {
    Language language = current_language();
    for (const auto& m : kMessages)
        if (m.key == key) return language == Language::French ? m.fr : m.en;
    base::log::warn(kLogTarget, "[I18N] Missing translation key: {}", key);
    // A missing key is shown as it is, so a lookup of "err.nope" displays "err.nope" and not a
    // blank. This view points at the caller's own text, so here the result lives only as long as
    // the key that was passed in.
    return key;
}

namespace detail {
// Meant to be called once per argument, in order. "version {} from {}" becomes "version 3 from {}"
// with "3", and then "version 3 from Monday" with "Monday".
void fill_first_placeholder(std::string& text, std::string_view arg) {
    auto at = text.find("{}");
    // The 2 is the length of "{}". When no placeholder is left the text stays as it is and the
    // argument is dropped, so a surplus argument does no harm.
    if (at != std::string::npos) text.replace(at, 2, arg);
}
}  // namespace detail

namespace testing_hooks {
// Goes back to "not chosen", so that the next lookup reads the setting and the system again. A
// language chosen through set_current_language is forgotten as well.
void reset_language_cache() {
    g_language.store(0, std::memory_order_relaxed);
}
}  // namespace testing_hooks

}  // namespace kestro_vadu::i18n
