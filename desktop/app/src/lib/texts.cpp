/*
 * Supplies the shell's wording: a fixed table of English and German texts, lookups that return a
 * copy of one text, and the filling of named placeholders in it. The short forms lookup_text and
 * format_text ask choose_language for the language and pass it to the "_in" forms, which depend on
 * nothing but their arguments and the table. That choice flows from the environment through
 * preferred_ui_languages and locale_language_tag into language_from, and is then kept in a static
 * for the rest of the process. The table is constant, so that one static is the sole state shared
 * between threads.
 */
#include "lib/texts.h"

#include <array>
#include <cstdlib>
#include <mutex>

namespace lumidock::shell {

namespace {

// Each row is key, English, German, in the order of TextRow's fields; swapping two strings still
// compiles and shows the wrong language. Lookup takes the first row with a matching key, so a
// second row with the same key would never be found. A placeholder such as {error} must be spelled
// the same in both texts of a row and in the calling code, since an unmatched one stays visible in
// the result. Singular forms have rows of their own ("…_one") because format_text_in knows no
// plural rules.
constexpr auto kTexts = std::to_array<TextRow>({
    {"status.starting", "Starting …", "Starte …"},
    {"status.ready", "Ready", "Bereit"},
    {"status.unpaired", "No phone connected yet", "Noch kein Handy verbunden"},
    {"status.warning_disk", "Low disk space at the target: only {gb} GB free",
     "Speicher am Ziel wird knapp: nur noch {gb} GB frei"},
    {"status.warning_failed", "{count} files could not be backed up – they will retry next run",
     "{count} Dateien nicht gesichert – sie kommen im nächsten Lauf erneut"},
    {"status.warning_failed_one", "1 file could not be backed up – it will retry next run",
     "1 Datei nicht gesichert – sie kommt im nächsten Lauf erneut"},
    {"status.warning_firewall", "The firewall is blocking incoming connections",
     "Die Firewall blockiert eingehende Verbindungen"},
    {"firewall.cancelled", "The system did not grant permission – the firewall rule was not added.",
     "Das System hat keine Berechtigung erteilt – die Firewall-Regel wurde nicht angelegt."},
    {"firewall.failed", "The firewall rule could not be added: {error}",
     "Die Firewall-Regel konnte nicht angelegt werden: {error}"},
    {"firewall.rule_description", "Lets the phone reach Lumidock on this PC (incoming connections to Lumidock’s port only).",
     "Lässt das Handy Lumidock auf diesem PC erreichen (eingehende Verbindungen nur zum Port von Lumidock)."},
    {"status.receiving", "Receiving from {device} … {percent} %", "Empfange von {device} … {percent} %"},
    {"status.error", "Error: {message}", "Fehler: {message}"},
    // A target folder that takes no files, and why: said in the status at
    // once, not first when a phone's upload fails.
    {"status.target_unavailable", "Files cannot be stored in the target folder now: {reason}",
     "Im Zielordner können gerade keine Dateien gespeichert werden: {reason}"},
    {"target.unknown", "the folder cannot be written", "der Ordner ist nicht beschreibbar"},
    {"target.no_permission", "this user has no permission to write there",
     "dieser Benutzer darf dort nicht schreiben"},
    {"target.read_only", "the drive it is on is read-only", "sein Laufwerk ist schreibgeschützt"},
    {"target.full", "the drive it is on is full", "sein Laufwerk ist voll"},
    {"target.file_in_the_way", "a file stands where the folder should be",
     "an der Stelle des Ordners liegt eine Datei"},
    {"target.missing", "the folder is missing and cannot be made – is the drive it is on connected?",
     "der Ordner fehlt und kann nicht angelegt werden – ist sein Laufwerk angeschlossen?"},
    {"target.drive_error", "the drive it is on reports an error", "sein Laufwerk meldet einen Fehler"},
    {"notify.receiving_title", "Lumidock is backing up", "Lumidock sichert gerade"},
    {"notify.receiving_body", "“{device}” → {path}", "„{device}“ → {path}"},
    {"notify.done_title", "Backup finished", "Sicherung abgeschlossen"},
    {"notify.done_body", "{count} new files from “{device}” · {path}", "{count} neue Dateien von „{device}“ · {path}"},
    {"notify.done_body_one", "1 new file from “{device}” · {path}", "1 neue Datei von „{device}“ · {path}"},
    {"menu.pair", "Connect a new device…", "Neues Gerät verbinden…"},
    {"menu.settings", "Settings…", "Einstellungen…"},
    {"menu.open", "Open folder", "Ordner öffnen"},
    {"menu.version", "Version {version}", "Version {version}"},
    {"menu.update", "Check for updates", "Nach Updates suchen"},
    {"menu.quit", "Quit", "Beenden"},
    {"window.wizard", "Set up Lumidock", "Lumidock einrichten"},
    {"window.settings", "Lumidock settings", "Lumidock-Einstellungen"},
    {"window.pair", "Connect a new device", "Neues Gerät verbinden"},
    {"error.not_running", "The server is not running yet – please finish the setup first.",
     "Der Server läuft noch nicht – bitte zuerst die Einrichtung abschließen."},
    {"error.target_dir", "Please choose a target folder.", "Bitte einen Zielordner wählen."},
    {"error.server_name", "Please enter a name for this PC.", "Bitte einen Namen für diesen PC angeben."},
    {"error.server_start", "Server could not start: {error}", "Server konnte nicht starten: {error}"},
    {"update.busy", "A device is being backed up right now. Please try again afterwards.",
     "Gerade wird ein Gerät gesichert. Bitte danach noch einmal versuchen."},
    {"update.up_to_date", "Lumidock {version} is up to date.", "Lumidock {version} ist aktuell."},
    {"update.installing", "Version {version} is being installed.", "Version {version} wird installiert."},
    {"update.failed", "Update check failed: {error}", "Update-Prüfung fehlgeschlagen: {error}"},
    {"update.running", "An update check is already running.", "Eine Update-Prüfung läuft bereits."},
    {"update.by_hand",
     "Lumidock {version} is available. This copy was installed as a system package and cannot update itself: "
     "please install the new version with the system's software updates or package manager.",
     "Lumidock {version} ist verfügbar. Diese Kopie wurde als Systempaket installiert und kann sich nicht selbst "
     "aktualisieren: Bitte die neue Version über die Softwareaktualisierung oder die Paketverwaltung des Systems "
     "installieren."},
    // Why an update was not installed, in plain words; the installer's own
    // text goes to the log only.
    {"update.declined",
     "The update was not installed because the administrator's permission was not given. Lumidock asks again at its "
     "next check, or choose “Check for updates”.",
     "Das Update wurde nicht installiert, weil die Erlaubnis des Administrators nicht erteilt wurde. Lumidock fragt "
     "bei der nächsten Prüfung erneut, oder „Nach Updates suchen“ wählen."},
    {"update.missing_dependencies",
     "The update was not installed because Lumidock {version} needs packages this system does not have. Lumidock "
     "tries it again by itself only once a newer version is offered.",
     "Das Update wurde nicht installiert, weil Lumidock {version} Pakete braucht, die dieses System nicht hat. "
     "Lumidock versucht es von selbst erst wieder, wenn eine neuere Version angeboten wird."},
    {"update.package_refused",
     "The update was not installed because the system's package installer refused the package of Lumidock "
     "{version}. Lumidock tries it again by itself only once a newer version is offered.",
     "Das Update wurde nicht installiert, weil die Paketinstallation des Systems das Paket von Lumidock {version} "
     "abgelehnt hat. Lumidock versucht es von selbst erst wieder, wenn eine neuere Version angeboten wird."},
    {"update.not_runnable",
     "The update was not installed because Lumidock {version} does not run on this system. Lumidock tries it again "
     "by itself only once a newer version is offered.",
     "Das Update wurde nicht installiert, weil Lumidock {version} auf diesem System nicht läuft. Lumidock versucht "
     "es von selbst erst wieder, wenn eine neuere Version angeboten wird."},
    {"update.installer_absent",
     "The update was not installed because the system's package installer (PackageKit) is not available. Please "
     "install Lumidock {version} with the system's package manager.",
     "Das Update wurde nicht installiert, weil die Paketinstallation des Systems (PackageKit) nicht verfügbar ist. "
     "Bitte Lumidock {version} über die Paketverwaltung des Systems installieren."},
    {"update.installer_stopped",
     "The update was not installed because the system's package installer stopped during the installation. "
     "Lumidock tries again at its next check, or choose “Check for updates”.",
     "Das Update wurde nicht installiert, weil die Paketinstallation des Systems während der Installation beendet "
     "wurde. Lumidock versucht es bei der nächsten Prüfung erneut, oder „Nach Updates suchen“ wählen."},
    {"update.installer_timed_out",
     "The update was not installed because the system's package installer did not finish in time. Lumidock tries "
     "again at its next check, or choose “Check for updates”.",
     "Das Update wurde nicht installiert, weil die Paketinstallation des Systems nicht rechtzeitig fertig wurde. "
     "Lumidock versucht es bei der nächsten Prüfung erneut, oder „Nach Updates suchen“ wählen."},
    {"update.installer_failed",
     "The update was not installed because the system's package installer failed; its message is in the log. "
     "Lumidock tries again at its next check.",
     "Das Update wurde nicht installiert, weil die Paketinstallation des Systems fehlgeschlagen ist; ihre Meldung "
     "steht im Protokoll. Lumidock versucht es bei der nächsten Prüfung erneut."},
    {"update.not_installed",
     "The update was not installed: the system's package installer reported success, but Lumidock {version} is not "
     "in place. Lumidock tries again at its next check.",
     "Das Update wurde nicht installiert: Die Paketinstallation des Systems meldete Erfolg, aber Lumidock {version} "
     "ist nicht installiert. Lumidock versucht es bei der nächsten Prüfung erneut."},
    // Why the version a check from the tray tried again failed here before.
    {"update.before_not_runnable", "This version failed here before: it did not run on this system.",
     "Diese Version ist hier schon einmal gescheitert: Sie lief auf diesem System nicht."},
    {"update.before_did_not_start",
     "This version failed here before: it did not start, and the previous version was put back.",
     "Diese Version ist hier schon einmal gescheitert: Sie startete nicht, und die vorige Version wurde "
     "wiederhergestellt."},
    {"update.before_missing_dependencies",
     "This version failed here before: it needed packages this system does not have.",
     "Diese Version ist hier schon einmal gescheitert: Sie brauchte Pakete, die dieses System nicht hat."},
    {"update.before_package_refused",
     "This version failed here before: the system's package installer refused its package.",
     "Diese Version ist hier schon einmal gescheitert: Die Paketinstallation des Systems hat ihr Paket abgelehnt."},
    {"update.before_unknown", "This version failed here before: it could not be installed or did not start.",
     "Diese Version ist hier schon einmal gescheitert: Sie ließ sich nicht installieren oder starten."},
    {"error.data_dir_in_use",
     "Lumidock cannot start: its data folder {dir} is in use by {holder}. Quit that program first, then start "
     "Lumidock again.",
     "Lumidock kann nicht starten: Sein Datenordner {dir} wird von {holder} benutzt. Bitte dieses Programm zuerst "
     "beenden und Lumidock dann neu starten."},
    // The holder runs as the user's systemd service: quitting it by hand does
    // not last, the unit starts it again at the next login.
    {"error.data_dir_in_use_unit",
     "Lumidock cannot start: its data folder {dir} is in use by {holder}, which runs as a service of your user "
     "session. To stop that service for good, run\n\nsystemctl --user disable --now lumidock-service\n\nthen start "
     "Lumidock again.",
     "Lumidock kann nicht starten: Sein Datenordner {dir} wird von {holder} benutzt, der als Dienst der "
     "Benutzersitzung läuft. Um diesen Dienst dauerhaft zu beenden, bitte\n\nsystemctl --user disable --now "
     "lumidock-service\n\nausführen und Lumidock dann neu starten."},
    {"error.data_dir_holder", "{program} (process {pid})", "{program} (Prozess {pid})"},
    {"error.data_dir_holder_unknown", "another Lumidock", "einem anderen Lumidock"},
    {"error.data_dir_lock", "Lumidock cannot start: its data folder {dir} could not be locked ({error}).",
     "Lumidock kann nicht starten: Sein Datenordner {dir} ließ sich nicht sperren ({error})."},
    {"error.target_dir_in_use",
     "The target folder {dir} is in use by {holder} with another data folder. Quit that program or choose another "
     "target folder.",
     "Der Zielordner {dir} wird von {holder} mit einem anderen Datenordner benutzt. Bitte dieses Programm beenden "
     "oder einen anderen Zielordner wählen."},
    {"error.target_create", "The target folder could not be created: {error}", "Zielordner nicht anlegbar: {error}"},
    {"error.target_write", "The target folder is not writable: {error}", "Zielordner nicht beschreibbar: {error}"},
    {"error.config_save", "The settings could not be saved: {error}", "Konfiguration nicht speicherbar: {error}"},
    {"error.config_read", "The settings could not be read: {error}", "Die Einstellungen sind nicht lesbar: {error}"},
    {"error.config_not_json", "not valid JSON (line {line}, column {column})",
     "kein gültiges JSON (Zeile {line}, Spalte {column})"},
    {"error.config_not_settings", "not settings that Lumidock can use (line {line}, column {column})",
     "keine Einstellungen, die Lumidock verwenden kann (Zeile {line}, Spalte {column})"},
    {"error.not_set_up", "Not set up yet.", "Noch nicht eingerichtet."},
    {"error.no_target_yet", "No target folder set up yet.", "Noch kein Zielordner eingerichtet."},
    {"error.resort", "The files could not be sorted anew: {error}", "Die Dateien ließen sich nicht neu ordnen: {error}"},
    {"error.remove_device", "The device could not be removed: {error}", "Das Gerät ließ sich nicht entfernen: {error}"},
    {"error.open_folder", "The folder could not be opened: {error}", "Der Ordner ließ sich nicht öffnen: {error}"},
});

// Copies the value, because the pointer from getenv belongs to the environment and may stop being
// valid when the environment is changed. An unset variable gives none while one set to nothing
// gives an empty string; the callers check for both.
std::optional<std::string> read_process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Walks the text one encoded character at a time: the lead byte gives the length and the first
// bits of the code point, the following bytes add six bits each, and the finished code point is
// then range-checked. Empty text counts as valid, so language_from tests for emptiness separately.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative,
        // pass the "< 0x80" test and be taken for ASCII.
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            // Lead byte 110xxxxx: two bytes in all, and the low five bits start the code point.
            // The two branches below follow the same scheme with 1110xxxx (four bits) and 11110xxx
            // (three bits).
            length = 2;
            point = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            point = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            point = c & 0x07;
        } else {
            // Reached by a continuation byte (0x80 to 0xBF) where a character should start, and by
            // 0xF8 to 0xFF, which begin no UTF-8 sequence.
            return false;
        }
        // Refuses a sequence cut off by the end of the text. It has to come before the loop below,
        // which reads text[i + k] without a bounds check of its own.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto continuation = static_cast<unsigned char>(text[i + k]);
            if ((continuation & 0xC0) != 0x80) return false;
            // Makes room for six bits and adds the payload of this byte. For "ä", bytes C3 A4: the
            // lead byte leaves 0x03, and (0x03 << 6) | 0x24 gives 0xE4.
            point = (point << 6) | (continuation & 0x3F);
        }
        // Smallest code point that needs a sequence of each length, indexed by length; entries 0
        // and 1 only pad the array, since length is 2 to 4 here. It catches overlong forms: C0 AF
        // decodes to 0x2F, below 0x80, and is refused.
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Besides overlong forms this refuses what UTF-8 may not encode: values above 0x10FFFF (F4
        // 90 80 80 gives 0x110000) and the UTF-16 surrogates (ED A0 80 gives 0xD800).
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

}  // namespace

// The span points into the constant table, so it and the string views in its rows stay valid for
// the whole run of the process.
std::span<const TextRow> text_table() { return kTexts; }

// Picks one of the two inputs first and judges only that one. A usable `mervanto_lang` therefore
// decides even when it names a language without texts: "fr" gives English although `preferred` may
// be "de-DE". An empty or badly encoded value is passed over as if it were unset.
Language language_from(std::optional<std::string_view> mervanto_lang, std::optional<std::string_view> preferred) {
    std::string_view chosen;
    if (mervanto_lang && !mervanto_lang->empty() && valid_utf8(*mervanto_lang))
        chosen = *mervanto_lang;
    else if (preferred)
        chosen = *preferred;
    else
        return Language::English;
    // Guards the access to chosen[1] below; an empty `preferred` or a single letter ends up as
    // English.
    if (chosen.size() < 2) return Language::English;
    // Lowers ASCII letters only and does not consult the process locale, so the outcome is the
    // same whatever locale is set.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    // Just the first two letters count, in either case: "de", "DE_AT" and "Deutsch" all select
    // German, and whatever does not begin that way selects English.
    return lower(chosen[0]) == 'd' && lower(chosen[1]) == 'e' ? Language::German : Language::English;
}

// Because the result is kept, a change to the environment after the first call has no effect on
// the language. Code that wants a particular language regardless of this choice uses the "_in"
// functions.
Language choose_language() {
    // A function-local static is initialised once, with concurrent first
    // callers waiting for it, and read without a lock afterwards.
    static const Language language = [] {
        // Both strings are held in named locals because language_from receives only views of them;
        // they must live until it returns. What it returns is a plain enum value, so nothing
        // refers to them afterwards.
        const auto variable = read_process_env("MERVANTO_LANG");
        const auto preferred = preferred_ui_language();
        return language_from(variable ? std::optional<std::string_view>(*variable) : std::nullopt,
                             preferred ? std::optional<std::string_view>(*preferred) : std::nullopt);
    }();
    return language;
}

// A linear scan over the table that compares whole keys, case included. The result is a fresh
// string, which format_text_in can then rewrite without touching the table.
std::string lookup_text_in(Language language, std::string_view key) {
    for (const TextRow& row : kTexts) {
        if (row.key == key) return std::string(language == Language::German ? row.german : row.english);
    }
    return std::string(key);
}

// Makes one pass over the text for each pair and fills every occurrence of its placeholder. An
// unknown key is treated like any other text, so placeholders inside the key itself would be
// filled too. A placeholder that no pair names is left standing, braces included, and a pair whose
// placeholder does not occur changes nothing.
std::string format_text_in(Language language, std::string_view key,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string text = lookup_text_in(language, key);
    for (const auto& [name, value] : values) {
        std::string pattern;
        pattern.reserve(name.size() + 2);
        pattern += '{';
        pattern += name;
        pattern += '}';
        std::string filled;
        std::size_t from = 0;
        // `from` is the position in `text` just behind the last match, and the search resumes
        // there, in the unfilled text. A value that contains its own placeholder is therefore not
        // expanded again and cannot keep the loop running. For "Version {version}" with "1.2", the
        // match is at 8, "Version " and "1.2" are appended, and `from` becomes 8 + 9 = 17.
        for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, from)) {
            filled.append(text, from, at - from);
            filled += value;
            from = at + pattern.size();
        }
        // Zero means there was no match, as a match moves `from` forward by at least the two
        // braces. `filled` is then empty, and going on would only rebuild the same text.
        if (from == 0) continue;
        // Appends what follows the last match. When the placeholder ends the text, `from` equals
        // its size, which append accepts and copies nothing for.
        filled.append(text, from, std::string::npos);
        // The next pair searches this filled text, so the order of the pairs matters: a value
        // holding "{dir}" is changed if a "dir" pair comes after it. Values from outside, such as
        // error texts, are best given last.
        text = std::move(filled);
    }
    return text;
}

std::string lookup_text(std::string_view key) { return lookup_text_in(choose_language(), key); }

std::string format_text(std::string_view key,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    return format_text_in(choose_language(), key, values);
}

// Works purely on the spelling of the name and does not check that such a language or locale
// exists.
std::optional<std::string> locale_language_tag(std::string_view locale) {
    // language[_territory][.codeset][@modifier]
    if (const auto at = locale.find('@'); at != std::string_view::npos) locale = locale.substr(0, at);
    if (const auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
    // Tested after the cuts, so that "C.UTF-8" is recognised as "C" and a name with nothing before
    // the dot, such as ".UTF-8", counts as empty.
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    std::string tag(locale);
    // Turns the locale separator into the one used by language tags: "de_AT" becomes "de-AT".
    // Upper and lower case stay as they were given.
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

// Takes the environment through `read_env`, so the rules can be run against any set of variables.
// The result may hold several entries when it comes from "LANGUAGE", but at most one from the
// other variables, and it is empty when no preference is found.
std::vector<std::string> preferred_ui_languages(const EnvironmentReader& read_env) {
    std::vector<std::string> languages;
    if (const auto list = read_env("LANGUAGE"); list && !list->empty()) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            // Without a further colon this is npos, and substr(0, npos) below takes all of the
            // remaining text as the last entry.
            const auto colon = rest.find(':');
            // Entries that give no tag are left out and the rest keep their order: "de_DE::C:en"
            // yields "de-DE" and "en".
            if (auto tag = locale_language_tag(rest.substr(0, colon))) languages.push_back(std::move(*tag));
            // Must come before the line below: npos + 1 wraps to 0, which would remove nothing and
            // repeat the last entry without end.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
        // Returns only when at least one entry was usable. A list such as "C" or ":" leaves the
        // vector empty, and the locale variables below are asked instead.
        if (!languages.empty()) return languages;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const auto value = read_env(name);
        // A variable set to an empty string is treated like an unset one, and the next name gets
        // its turn.
        if (!value || value->empty()) continue;
        // The first variable that is set decides, as it does for the C
        // library; "C" there means no preference.
        if (auto tag = locale_language_tag(*value)) languages.push_back(std::move(*tag));
        // Stands outside the if on purpose of the rule above: with "LC_ALL" set to "C" and "LANG"
        // to "de_DE.UTF-8" the loop stops at "LC_ALL" and the result stays empty, which
        // language_from turns into English.
        break;
    }
    return languages;
}

// Binds the rules to the real environment of the process, which is read anew on each call; only
// choose_language keeps a result.
std::vector<std::string> preferred_ui_languages() { return preferred_ui_languages(read_process_env); }

std::optional<std::string> preferred_ui_language() {
    auto languages = preferred_ui_languages();
    // Needed before front(), which is undefined on an empty vector. None here means no stated
    // preference, and language_from then falls back to English unless its other input decides.
    if (languages.empty()) return std::nullopt;
    // Moving is fine because the vector is a local that ends here; only its first entry is wanted.
    return std::move(languages.front());
}

}  // namespace lumidock::shell
