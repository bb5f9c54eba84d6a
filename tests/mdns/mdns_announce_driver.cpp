// Announces one service as the device service does and holds it until a line
// other than "name" arrives on standard input (or input ends), then releases
// it. What it did goes to standard output, one line each, for the test that
// drives it:
//   addresses: <list> | automatic
//   started <fullname>          or   announce failed: <error>
//   announced <fullname>        (each time a claim ends under a new name)
//   name <fullname>             (for each "name": the name announced now)
//   released <milliseconds>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "mdns/announcement.h"

namespace {

std::mutex output;

void say(const std::string& line) {
    std::lock_guard lock(output);
    std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = "Lumidock";
    std::string fingerprint;
    unsigned long port = 8737;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--name") name = argv[i + 1];
        else if (flag == "--fingerprint") fingerprint = argv[i + 1];
        else if (flag == "--port") port = std::strtoul(argv[i + 1], nullptr, 10);
    }
    auto logger = spdlog::stderr_logger_mt("driver");
    spdlog::set_default_logger(logger);
    spdlog::set_level(std::getenv("LUMIDOCK_MDNS_DEBUG") != nullptr ? spdlog::level::debug : spdlog::level::info);

    const auto addresses = lumidock::mdns::local_addresses();
    std::string listed;
    for (const auto& a : addresses) listed += " " + a.to_string();
    say("addresses:" + (addresses.empty() ? std::string(" automatic") : listed));

    auto announced = lumidock::mdns::announce_mdns(
        name, fingerprint, static_cast<std::uint16_t>(port), [](std::string_view instance) {
            say("announced " + lumidock::mdns::escape_label(instance) + "." +
                std::string(lumidock::mdns::service_type));
        });
    if (!announced) {
        say("announce failed: " + announced.error().text);
        return 1;
    }
    std::optional<lumidock::mdns::MdnsAnnouncement> announcement(std::move(*announced));
    say("started " + announcement->fullname());

    std::string line;
    while (std::getline(std::cin, line) && line == "name") say("name " + announcement->fullname());
    const auto start = std::chrono::steady_clock::now();
    announcement.reset();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    say("released " + std::to_string(took.count()));
    return 0;
}
