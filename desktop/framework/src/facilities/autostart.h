#pragma once

// The freedesktop autostart entry: a .desktop file in
// $XDG_CONFIG_HOME/autostart that session managers run at login.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lumidock/framework/application.h"

namespace lumidock::framework::facilities {

// One argument of an Exec key, quoted by the Desktop Entry rules (reserved
// characters inside double quotes, "%" doubled) and then escaped as a string
// value of the file, so that the launcher hands it over byte for byte.
std::string quote_exec_argument(std::string_view argument);

// A string value of a desktop entry: backslash, line break, tab and carriage
// return escaped, so that the reader gets the text back byte for byte.
std::string escape_string_value(std::string_view text);

// "$XDG_CONFIG_HOME/autostart/<file_name>", ~/.config when the variable is
// unset or not absolute.
std::filesystem::path autostart_entry_path(std::string_view file_name);

class Autostart {
public:
    Autostart(std::filesystem::path entry_path, std::string name, std::string executable,
              std::vector<std::string> arguments);

    // Writes the entry when it is missing or differs (the executable moved).
    Status enable();
    // Removes the entry; a missing entry is no error.
    Status disable();
    bool enabled() const;

    std::string entry_text() const;
    const std::filesystem::path& entry_path() const { return entry_path_; }

private:
    std::filesystem::path entry_path_;
    std::string name_;
    std::string executable_;
    std::vector<std::string> arguments_;
};

}  // namespace lumidock::framework::facilities
