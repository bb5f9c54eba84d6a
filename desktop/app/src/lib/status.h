#pragma once

// The status the shell shows (tray, pages) and its derivation.

#include <cstdint>
#include <string>
#include <variant>

namespace lumidock::shell {

class App;

struct UiStatus {
    struct Starting {
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    struct Unpaired {
        friend bool operator==(const Unpaired&, const Unpaired&) = default;
    };
    struct Ready {
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Receiving {
        std::string device;  // the device's folder name, as the service reports it
        std::string file;
        std::uint8_t percent = 0;
        friend bool operator==(const Receiving&, const Receiving&) = default;
    };
    struct Warning {
        std::string text;  // in the user's language
        friend bool operator==(const Warning&, const Warning&) = default;
    };
    struct Error {
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };

    std::variant<Starting, Unpaired, Ready, Receiving, Warning, Error> value;

    friend bool operator==(const UiStatus&, const UiStatus&) = default;
};

// Derives the status from the service, the run, the firewall, the paired
// devices and the free space, and shows it. Any thread; never fails.
void refresh_status(App& app);

// Stores `status` and, when it differs from the stored one, shows it in the
// tray and sends it to the pages.
void show_status(App& app, const UiStatus& status);

}  // namespace lumidock::shell
