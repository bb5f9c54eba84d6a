#pragma once

// The shell's English and German texts (tray, windows, notifications,
// status, dialogs, the command errors that are not German-only) and the
// process-wide choice between the two languages.

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumidock::shell {

enum class Language { English, German };

struct TextRow {
    std::string_view key;
    std::string_view english;
    std::string_view german;
};

// The whole table, in lookup order.
std::span<const TextRow> text_table();

// The text of `key` in the chosen language; an unknown key yields itself.
std::string lookup_text(std::string_view key);
// lookup_text with each "{name}" replaced by its value, pair after pair, so
// that a value may be filled by a later pair but never by an earlier one.
std::string format_text(std::string_view key,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> values = {});

// The same in a given language.
std::string lookup_text_in(Language language, std::string_view key);
std::string format_text_in(Language language, std::string_view key,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> values = {});

// Made once per process (on the first call, from any thread) and kept.
Language choose_language();

// The rule behind choose_language, with its inputs given: the value of
// "MERVANTO_LANG" (none when unset) and the user's first preferred language.
Language language_from(std::optional<std::string_view> mervanto_lang, std::optional<std::string_view> preferred);

// The user's preferred UI languages as language tags ("de-DE"), first choice
// first: "LANGUAGE" (a colon-separated list), else the first of "LC_ALL",
// "LC_MESSAGES" and "LANG" that is set and not empty. Codeset and modifier
// are dropped, "C" and "POSIX" skipped.
std::vector<std::string> preferred_ui_languages();
std::optional<std::string> preferred_ui_language();

// One locale name ("de_DE.UTF-8@euro") as a language tag ("de-DE"); none for
// "C", "POSIX" and empty names.
std::optional<std::string> locale_language_tag(std::string_view locale);

// The reader behind preferred_ui_languages, for any environment.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;
std::vector<std::string> preferred_ui_languages(const EnvironmentReader& read_env);

}  // namespace lumidock::shell
