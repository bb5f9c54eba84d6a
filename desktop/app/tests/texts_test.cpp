/*
 * Pins the shell's text table and the rules for choosing a language and filling placeholders. A
 * full copy of the table in both languages is compared with text_table(), and lookup by key is
 * checked against the same rows. The filling tests use real keys, so a new wording in those rows
 * has to be carried over to their expected texts too. The language tests go from the plain
 * decision function, over the reading of locale variables through a passed-in reader, to the
 * choice the process makes once and keeps. That last test changes the real environment of the test
 * process.
 */
#include "lib/texts.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace lumidock::shell {
namespace {

// The rows stand in the order of the real table, and the test compares them by position. A new
// text therefore needs its row here at the same place, and a changed wording has to be changed in
// both tables.
struct ExpectedRow {
    const char* key;
    // Names in braces are placeholders filled by format_text. They need the same spelling in both
    // languages, because one call supplies the values for either; a name without a matching pair
    // stays in the shown text, braces included.
    const char* english;
    // German quotations open with U+201E and close with U+201C, the character that opens an
    // English one. In notify.receiving_body the same escape therefore stands before the device in
    // English and behind it in German.
    const char* german;
};

// Typographic characters written as escapes, so that a dash or quotation mark
// that only looks right in the source still fails here.
const ExpectedRow kExpected[] = {
        {"status.starting", "Starting \u2026",
         "Starte \u2026"},
        {"status.ready", "Ready",
         "Bereit"},
        {"status.unpaired", "No phone connected yet",
         "Noch kein Handy verbunden"},
        {"status.warning_disk", "Low disk space at the target: only {gb} GB free",
         "Speicher am Ziel wird knapp: nur noch {gb} GB frei"},
        {"status.warning_failed", "{count} files could not be backed up \u2013 they will retry next run",
         "{count} Dateien nicht gesichert \u2013 sie kommen im n\u00E4chsten Lauf erneut"},
        {"status.warning_failed_one", "1 file could not be backed up \u2013 it will retry next run",
         "1 Datei nicht gesichert \u2013 sie kommt im n\u00E4chsten Lauf erneut"},
        {"status.warning_firewall", "The firewall is blocking incoming connections",
         "Die Firewall blockiert eingehende Verbindungen"},
        {"firewall.cancelled", "The system did not grant permission \u2013 the firewall rule was not added.",
         "Das System hat keine Berechtigung erteilt \u2013 die Firewall-Regel wurde nicht angelegt."},
        {"firewall.failed", "The firewall rule could not be added: {error}",
         "Die Firewall-Regel konnte nicht angelegt werden: {error}"},
        {"firewall.rule_description", "Lets the phone reach Lumidock on this PC (incoming connections to Lumidock\u2019s port only).",
         "L\u00E4sst das Handy Lumidock auf diesem PC erreichen (eingehende Verbindungen nur zum Port von Lumidock)."},
        {"status.receiving", "Receiving from {device} \u2026 {percent} %",
         "Empfange von {device} \u2026 {percent} %"},
        {"status.error", "Error: {message}",
         "Fehler: {message}"},
        {"status.target_unavailable", "Files cannot be stored in the target folder now: {reason}",
         "Im Zielordner k\u00F6nnen gerade keine Dateien gespeichert werden: {reason}"},
        {"target.unknown", "the folder cannot be written",
         "der Ordner ist nicht beschreibbar"},
        {"target.no_permission", "this user has no permission to write there",
         "dieser Benutzer darf dort nicht schreiben"},
        {"target.read_only", "the drive it is on is read-only",
         "sein Laufwerk ist schreibgesch\u00FCtzt"},
        {"target.full", "the drive it is on is full",
         "sein Laufwerk ist voll"},
        {"target.file_in_the_way", "a file stands where the folder should be",
         "an der Stelle des Ordners liegt eine Datei"},
        {"target.missing", "the folder is missing and cannot be made \u2013 is the drive it is on connected?",
         "der Ordner fehlt und kann nicht angelegt werden \u2013 ist sein Laufwerk angeschlossen?"},
        {"target.drive_error", "the drive it is on reports an error",
         "sein Laufwerk meldet einen Fehler"},
        {"notify.receiving_title", "Lumidock is backing up",
         "Lumidock sichert gerade"},
        {"notify.receiving_body", "\u201C{device}\u201D \u2192 {path}",
         "\u201E{device}\u201C \u2192 {path}"},
        {"notify.done_title", "Backup finished",
         "Sicherung abgeschlossen"},
        {"notify.done_body", "{count} new files from \u201C{device}\u201D \u00B7 {path}",
         "{count} neue Dateien von \u201E{device}\u201C \u00B7 {path}"},
        {"notify.done_body_one", "1 new file from \u201C{device}\u201D \u00B7 {path}",
         "1 neue Datei von \u201E{device}\u201C \u00B7 {path}"},
        {"menu.pair", "Connect a new device\u2026",
         "Neues Ger\u00E4t verbinden\u2026"},
        {"menu.settings", "Settings\u2026",
         "Einstellungen\u2026"},
        {"menu.open", "Open folder",
         "Ordner \u00F6ffnen"},
        {"menu.version", "Version {version}",
         "Version {version}"},
        {"menu.update", "Check for updates",
         "Nach Updates suchen"},
        {"menu.quit", "Quit",
         "Beenden"},
        {"window.wizard", "Set up Lumidock",
         "Lumidock einrichten"},
        {"window.settings", "Lumidock settings",
         "Lumidock-Einstellungen"},
        {"window.pair", "Connect a new device",
         "Neues Ger\u00E4t verbinden"},
        {"error.not_running", "The server is not running yet \u2013 please finish the setup first.",
         "Der Server l\u00E4uft noch nicht \u2013 bitte zuerst die Einrichtung abschlie\u00DFen."},
        {"error.target_dir", "Please choose a target folder.",
         "Bitte einen Zielordner w\u00E4hlen."},
        {"error.server_name", "Please enter a name for this PC.",
         "Bitte einen Namen f\u00FCr diesen PC angeben."},
        {"error.server_start", "Server could not start: {error}",
         "Server konnte nicht starten: {error}"},
        {"update.busy", "A device is being backed up right now. Please try again afterwards.",
         "Gerade wird ein Ger\u00E4t gesichert. Bitte danach noch einmal versuchen."},
        {"update.up_to_date", "Lumidock {version} is up to date.",
         "Lumidock {version} ist aktuell."},
        {"update.installing", "Version {version} is being installed.",
         "Version {version} wird installiert."},
        {"update.failed", "Update check failed: {error}",
         "Update-Pr\u00FCfung fehlgeschlagen: {error}"},
        {"update.running", "An update check is already running.",
         "Eine Update-Pr\u00FCfung l\u00E4uft bereits."},
        {"update.by_hand",
         "Lumidock {version} is available. This copy was installed as a system package and cannot update itself: "
         "please install the new version with the system's software updates or package manager.",
         "Lumidock {version} ist verf\u00FCgbar. Diese Kopie wurde als Systempaket installiert und kann sich nicht "
         "selbst aktualisieren: Bitte die neue Version \u00FCber die Softwareaktualisierung oder die Paketverwaltung "
         "des Systems installieren."},
        {"update.declined",
         "The update was not installed because the administrator's permission was not given. Lumidock asks again at its next check, or choose \u201CCheck for updates\u201D.",
         "Das Update wurde nicht installiert, weil die Erlaubnis des Administrators nicht erteilt wurde. Lumidock fragt bei der n\u00E4chsten Pr\u00FCfung erneut, oder \u201ENach Updates suchen\u201C w\u00E4hlen."},
        {"update.missing_dependencies",
         "The update was not installed because Lumidock {version} needs packages this system does not have. Lumidock tries it again by itself only once a newer version is offered.",
         "Das Update wurde nicht installiert, weil Lumidock {version} Pakete braucht, die dieses System nicht hat. Lumidock versucht es von selbst erst wieder, wenn eine neuere Version angeboten wird."},
        {"update.package_refused",
         "The update was not installed because the system's package installer refused the package of Lumidock {version}. Lumidock tries it again by itself only once a newer version is offered.",
         "Das Update wurde nicht installiert, weil die Paketinstallation des Systems das Paket von Lumidock {version} abgelehnt hat. Lumidock versucht es von selbst erst wieder, wenn eine neuere Version angeboten wird."},
        {"update.not_runnable",
         "The update was not installed because Lumidock {version} does not run on this system. Lumidock tries it again by itself only once a newer version is offered.",
         "Das Update wurde nicht installiert, weil Lumidock {version} auf diesem System nicht l\u00E4uft. Lumidock versucht es von selbst erst wieder, wenn eine neuere Version angeboten wird."},
        {"update.installer_absent",
         "The update was not installed because the system's package installer (PackageKit) is not available. Please install Lumidock {version} with the system's package manager.",
         "Das Update wurde nicht installiert, weil die Paketinstallation des Systems (PackageKit) nicht verf\u00FCgbar ist. Bitte Lumidock {version} \u00FCber die Paketverwaltung des Systems installieren."},
        {"update.installer_stopped",
         "The update was not installed because the system's package installer stopped during the installation. Lumidock tries again at its next check, or choose \u201CCheck for updates\u201D.",
         "Das Update wurde nicht installiert, weil die Paketinstallation des Systems w\u00E4hrend der Installation beendet wurde. Lumidock versucht es bei der n\u00E4chsten Pr\u00FCfung erneut, oder \u201ENach Updates suchen\u201C w\u00E4hlen."},
        {"update.installer_timed_out",
         "The update was not installed because the system's package installer did not finish in time. Lumidock tries again at its next check, or choose \u201CCheck for updates\u201D.",
         "Das Update wurde nicht installiert, weil die Paketinstallation des Systems nicht rechtzeitig fertig wurde. Lumidock versucht es bei der n\u00E4chsten Pr\u00FCfung erneut, oder \u201ENach Updates suchen\u201C w\u00E4hlen."},
        {"update.installer_failed",
         "The update was not installed because the system's package installer failed; its message is in the log. Lumidock tries again at its next check.",
         "Das Update wurde nicht installiert, weil die Paketinstallation des Systems fehlgeschlagen ist; ihre Meldung steht im Protokoll. Lumidock versucht es bei der n\u00E4chsten Pr\u00FCfung erneut."},
        {"update.not_installed",
         "The update was not installed: the system's package installer reported success, but Lumidock {version} is not in place. Lumidock tries again at its next check.",
         "Das Update wurde nicht installiert: Die Paketinstallation des Systems meldete Erfolg, aber Lumidock {version} ist nicht installiert. Lumidock versucht es bei der n\u00E4chsten Pr\u00FCfung erneut."},
        {"update.before_not_runnable",
         "This version failed here before: it did not run on this system.",
         "Diese Version ist hier schon einmal gescheitert: Sie lief auf diesem System nicht."},
        {"update.before_did_not_start",
         "This version failed here before: it did not start, and the previous version was put back.",
         "Diese Version ist hier schon einmal gescheitert: Sie startete nicht, und die vorige Version wurde wiederhergestellt."},
        {"update.before_missing_dependencies",
         "This version failed here before: it needed packages this system does not have.",
         "Diese Version ist hier schon einmal gescheitert: Sie brauchte Pakete, die dieses System nicht hat."},
        {"update.before_package_refused",
         "This version failed here before: the system's package installer refused its package.",
         "Diese Version ist hier schon einmal gescheitert: Die Paketinstallation des Systems hat ihr Paket abgelehnt."},
        {"update.before_unknown",
         "This version failed here before: it could not be installed or did not start.",
         "Diese Version ist hier schon einmal gescheitert: Sie lie\u00DF sich nicht installieren oder starten."},
        {"error.data_dir_in_use",
         "Lumidock cannot start: its data folder {dir} is in use by {holder}. Quit that program first, then start "
         "Lumidock again.",
         "Lumidock kann nicht starten: Sein Datenordner {dir} wird von {holder} benutzt. Bitte dieses Programm zuerst "
         "beenden und Lumidock dann neu starten."},
        {"error.data_dir_in_use_unit",
         "Lumidock cannot start: its data folder {dir} is in use by {holder}, which runs as a service of your user "
         "session. To stop that service for good, run\n\nsystemctl --user disable --now lumidock-service\n\nthen "
         "start Lumidock again.",
         "Lumidock kann nicht starten: Sein Datenordner {dir} wird von {holder} benutzt, der als Dienst der "
         "Benutzersitzung läuft. Um diesen Dienst dauerhaft zu beenden, bitte\n\nsystemctl --user disable --now "
         "lumidock-service\n\nausführen und Lumidock dann neu starten."},
        {"error.data_dir_holder", "{program} (process {pid})", "{program} (Prozess {pid})"},
        {"error.data_dir_holder_unknown", "another Lumidock", "einem anderen Lumidock"},
        {"error.data_dir_lock", "Lumidock cannot start: its data folder {dir} could not be locked ({error}).",
         "Lumidock kann nicht starten: Sein Datenordner {dir} lie\u00DF sich nicht sperren ({error})."},
        {"error.target_dir_in_use",
         "The target folder {dir} is in use by {holder} with another data folder. Quit that program or choose another "
         "target folder.",
         "Der Zielordner {dir} wird von {holder} mit einem anderen Datenordner benutzt. Bitte dieses Programm beenden "
         "oder einen anderen Zielordner w\u00E4hlen."},
        {"error.target_create", "The target folder could not be created: {error}", "Zielordner nicht anlegbar: {error}"},
        {"error.target_write", "The target folder is not writable: {error}", "Zielordner nicht beschreibbar: {error}"},
        {"error.config_save", "The settings could not be saved: {error}", "Konfiguration nicht speicherbar: {error}"},
        {"error.config_read", "The settings could not be read: {error}", "Die Einstellungen sind nicht lesbar: {error}"},
        {"error.config_not_json", "not valid JSON (line {line}, column {column})",
         "kein g\u00FCltiges JSON (Zeile {line}, Spalte {column})"},
        {"error.config_not_settings", "not settings that Lumidock can use (line {line}, column {column})",
         "keine Einstellungen, die Lumidock verwenden kann (Zeile {line}, Spalte {column})"},
        {"error.not_set_up", "Not set up yet.", "Noch nicht eingerichtet."},
        {"error.no_target_yet", "No target folder set up yet.", "Noch kein Zielordner eingerichtet."},
        {"error.resort", "The files could not be sorted anew: {error}", "Die Dateien lie\u00DFen sich nicht neu ordnen: {error}"},
        {"error.remove_device", "The device could not be removed: {error}", "Das Ger\u00E4t lie\u00DF sich nicht entfernen: {error}"},
        {"error.open_folder", "The folder could not be opened: {error}", "Der Ordner lie\u00DF sich nicht \u00F6ffnen: {error}"},
};

TEST(TextTable, HoldsEveryRowByteForByteInOrder) {
    const auto table = text_table();
    // An assertion and not an expectation, since the loop uses one index for both tables: going on
    // with a longer text_table() would read past the end of kExpected. It also catches rows added
    // or removed on one side.
    ASSERT_EQ(table.size(), std::size(kExpected));
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(kExpected[i].key);
        EXPECT_EQ(table[i].key, kExpected[i].key);
        EXPECT_EQ(table[i].english, kExpected[i].english);
        EXPECT_EQ(table[i].german, kExpected[i].german);
        // Lookup by key is checked apart from the stored rows. If a key occurred twice with
        // different texts, the row comparison could still pass, but the lookup gives one answer
        // and at least one of the two rows would fail here.
        EXPECT_EQ(lookup_text_in(Language::English, kExpected[i].key), kExpected[i].english);
        EXPECT_EQ(lookup_text_in(Language::German, kExpected[i].key), kExpected[i].german);
    }
}

TEST(TextTable, UnknownKeysYieldThemselves) {
    // Among these are near misses of the existing key status.ready: a capital letter, a trailing
    // space and all capitals. Keys are matched exactly, without trimming or folding case.
    for (const char* key : {"status.Ready", "status.ready ", "", "no.such.key", "STATUS.READY"}) {
        // The key itself comes back, so a mistyped key turns up as visible text instead of failing
        // the call. format_text_in builds on the same fallback, as its row with an unknown key
        // shows.
        EXPECT_EQ(lookup_text_in(Language::English, key), key);
        EXPECT_EQ(lookup_text_in(Language::German, key), key);
    }
}

TEST(FormatText, FillsPlaceholdersPairByPair) {
    struct Case {
        const char* name;
        Language language;
        // May also be a text that is no key: "x {a} {a} y" is not in the table, so lookup hands it
        // back and the filling runs on it. Both places change, which shows that one pair replaces
        // each occurrence of its name.
        const char* key;
        // Holds views and an initializer_list, neither of which owns its data. The pairs live as
        // long as the cases array built in place below, so the rows are to be used while that
        // array exists.
        std::initializer_list<std::pair<std::string_view, std::string_view>> values;
        const char* expected;
    };
    const Case cases[] = {
        {"receiving in English", Language::English, "status.receiving", {{"device", "Pixel"}, {"percent", "42"}},
         "Receiving from Pixel \u2026 42 %"},
        {"receiving in German", Language::German, "status.receiving", {{"device", "Pixel"}, {"percent", "42"}},
         "Empfange von Pixel \u2026 42 %"},
        {"no pairs keeps the placeholder", Language::English, "status.error", {}, "Error: {message}"},
        {"unknown name changes nothing", Language::English, "status.error", {{"nothing", "x"}}, "Error: {message}"},
        {"value taken as it is", Language::English, "status.error", {{"message", " {a}\\ "}}, "Error:  {a}\\ "},
        {"value with a later placeholder is filled by it", Language::English, "notify.done_body",
         {{"count", "{device}"}, {"device", "Anna"}, {"path", "/p"}},
         "Anna new files from \u201CAnna\u201D \u00B7 /p"},
        {"value with an earlier placeholder keeps it", Language::English, "notify.done_body",
         {{"count", "3"}, {"device", "{count}"}, {"path", "/p"}},
         "3 new files from \u201C{count}\u201D \u00B7 /p"},
        {"unknown key is filled too", Language::German, "x {a} {a} y", {{"a", "1"}}, "x 1 1 y"},
        {"German quotation marks", Language::German, "notify.receiving_body", {{"device", "Pixel 7"}, {"path", "C:/B"}},
         "\u201EPixel 7\u201C \u2192 C:/B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The language is passed in, so these rows give the same result whatever language the test
        // process has chosen.
        EXPECT_EQ(format_text_in(c.language, c.key, c.values), c.expected);
    }
}

TEST(Language, ChoiceTable) {
    struct Case {
        // The content of the override variable; the last test of this file passes MERVANTO_LANG
        // here. std::nullopt means that the variable is not set, which is kept apart from one that
        // is set but holds nothing usable.
        std::optional<std::string_view> variable;
        // The user's language as the system reports it, which counts only when the variable does
        // not decide.
        std::optional<std::string_view> preferred;
        Language expected;
    };
    // A usable variable decides alone: it gives German if it begins with "de", in small or capital
    // letters, and English otherwise. So "deutsch" is German, while "d" is too short, " de" is not
    // trimmed, and "fr" gives English even when the user prefers de-DE. Without a variable the
    // preferred language decides, de-CH giving German and fr-FR English, and with neither the
    // result is English.
    const Case cases[] = {
        {"de", std::nullopt, Language::German},
        {"DE", std::nullopt, Language::German},
        {"DE-de", std::nullopt, Language::German},
        {"de-AT", "en-US", Language::German},
        {"deutsch", std::nullopt, Language::German},
        {"d", "de-DE", Language::English},
        {"en-US", "de-DE", Language::English},
        {"fr", "de-DE", Language::English},
        {" de", std::nullopt, Language::English},
        {"en", "de-DE", Language::English},
        {"", "de-DE", Language::German},
        {"", "fr-FR", Language::English},
        {std::nullopt, "fr-FR", Language::English},
        {std::nullopt, "de-CH", Language::German},
        {std::nullopt, std::nullopt, Language::English},
        {"\xff\xfe", "de-DE", Language::German},  // not valid UTF-8: the user's language decides
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable.value_or("<unset>")) + " / " + std::string(c.preferred.value_or("<none>")));
        EXPECT_EQ(language_from(c.variable, c.preferred), c.expected);
    }
}

TEST(Language, PreferredLanguagesFromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        // A made-up environment, so the result does not depend on the locale variables of the
        // machine that runs the test.
        Env env;
        // Language tags in order of preference. The list is empty when the environment names no
        // language: POSIX in LC_ALL ends the search although LANG holds de_DE. Inside LANGUAGE a C
        // entry is merely skipped, so "C:de" still gives de.
        std::vector<std::string> expected;
    };
    // LANGUAGE comes first and may hold a list: "fr_FR:de_DE" is split at the colon and its
    // underscores become hyphens, giving fr-FR and de-DE, and LANG adds nothing to it. Otherwise
    // the first of LC_ALL, LC_MESSAGES and LANG that is set decides alone. The codeset and
    // modifier are cut off, so "de_DE.UTF-8@euro" becomes de-DE.
    const Case cases[] = {
        {"LANGUAGE list in order", {{"LANGUAGE", "fr_FR:de_DE"}, {"LANG", "de_DE.UTF-8"}}, {"fr-FR", "de-DE"}},
        {"LANGUAGE empty falls through", {{"LANGUAGE", ""}, {"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
        {"codeset and modifier dropped", {{"LC_ALL", "de_DE.UTF-8@euro"}}, {"de-DE"}},
        {"LC_ALL before LC_MESSAGES", {{"LC_ALL", "en_US"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "de_DE"}}, {"en-US"}},
        {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "de_AT"}, {"LANG", "en_GB"}}, {"de-AT"}},
        {"C means no preference", {{"LANG", "C.UTF-8"}}, {}},
        {"POSIX in LC_ALL decides", {{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, {}},
        {"C entries of LANGUAGE skipped", {{"LANGUAGE", "C:de"}}, {"de"}},
        {"nothing set", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reader below keeps a reference to this map and must not be used after the loop pass
        // ends.
        const Env env = c.env;
        // Stands in for getenv. A name missing from the map gives std::nullopt and one set to
        // nothing an empty string, so the rules can tell the two apart; for LANGUAGE both lead on
        // to the next variable, as the rows show.
        auto read = [&env](const char* name) -> std::optional<std::string> {
            const auto found = env.find(name);
            if (found == env.end()) return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(preferred_ui_languages(read), c.expected);
    }
}

TEST(Language, ProcessChoiceFollowsTheEnvironmentAndStays) {
    // This test uses the real environment, so it has to compute what to expect instead of naming a
    // language. It needs MERVANTO_LANG unchanged since the process made its first choice; a test
    // that set the variable after a lookup had fixed the language would make the two disagree.
    const char* variable = std::getenv("MERVANTO_LANG");
    const auto preferred = preferred_ui_language();
    // Taken from the same decision function that the choice table checks, and computed before
    // setenv, which may invalidate the pointer that getenv returned. The views point into variable
    // and preferred, so both have to outlive this call.
    const Language expected =
        language_from(variable ? std::optional<std::string_view>(variable) : std::nullopt,
                      preferred ? std::optional<std::string_view>(*preferred) : std::nullopt);
    EXPECT_EQ(choose_language(), expected);
    ::setenv("MERVANTO_LANG", expected == Language::German ? "en" : "de", 1);
    // The variable now names the other language: with German expected it holds "en". A choice read
    // anew would flip here, so equality shows that the first answer is kept.
    EXPECT_EQ(choose_language(), expected);
    // lookup_text takes no language and has to follow the fixed choice. Were it to read the
    // variable itself, it would now answer in the other language.
    EXPECT_EQ(lookup_text("status.ready"), expected == Language::German ? "Bereit" : "Ready");
}

}  // namespace
}  // namespace lumidock::shell
