// The device service without the desktop, for a person at a terminal and
// for programs. It serves the user's data directory (the desktop's, or the
// one given with --data-dir), writing a configuration with the defaults on a
// first start, and holds the directory's lock while it runs. For a person it
// prints where things are and the pairing QR code drawn in the terminal; with
// --json it prints instead one compact JSON line per pairing offer (QR code
// as SVG, pairing URL, payload). A line "pair" on standard input asks for a
// fresh offer, and each pairing prints one by itself, as does a change of
// the machine's addresses (with the new hints); a new offer voids the
// previous token. Logs go to standard error (to the journal with its
// priorities when systemd connects it there); SPDLOG_LEVEL (for example
// "debug") changes the level. SIGINT, SIGTERM or SIGHUP (a closed terminal)
// stops the service in order. With --mdns the service is announced over mDNS
// with the bound port and withdrawn at the stop; without it nothing is
// multicast, so that tests on the host's network stay on loopback.
//
// Changes of the service status are logged ("service status"; progress of
// a transfer only at the debug level), as the desktop would show them.
//
// Exit codes: 0 after a stop by signal, 1 when the service cannot start,
// 2 for a bad command line, 3 for a configuration that cannot be read, 4 when
// another Lumidock serves the data directory or, with another data directory,
// the target folder. 2, 3 and 4 each need a person's
// hand: the user unit does not restart after them. A restart after 3 in
// particular would find no configuration and begin with the defaults, placing
// the files elsewhere without a word.

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "base/text.h"
#include "http/runtime.h"
#include "http/server.h"
#include "mdns/announcement.h"
#include "platform/journal.h"
#include "platform/system_info.h"
#include "service/core_state.h"
#include "service/hint_watch.h"
#include "service/pairing.h"
#include "service/server_start.h"
#include "service/status.h"
#include "store/config.h"
#include "store/data_dir_lock.h"
#include "store/json_record.h"
#include "store/names.h"
#include "store/target_folder.h"
#include "service_console.h"

namespace {

using namespace lumidock;
namespace fs = std::filesystem;

constexpr const char* kHelp =
    "Usage: lumidock-service [--data-dir DIR] [--mdns] [--json]\n"
    "       lumidock-service --help | --version\n"
    "\n"
    "Receives the photos and videos of paired phones without the desktop program.\n"
    "Serves the desktop program's data directory, $XDG_CONFIG_HOME/Lumidock\n"
    "(~/.config/Lumidock), unless --data-dir names another; on a first start it\n"
    "writes config.json there with the default target folder and PC name. Prints\n"
    "the pairing QR code, the pairing address and where received files go. Type\n"
    "\"pair\" and Enter for a new code; Ctrl+C stops the service.\n"
    "\n"
    "  --data-dir DIR  serve DIR as the data directory\n"
    "  --mdns          announce the service on the local network over mDNS\n"
    "  --json          print each pairing offer as one JSON line, for programs\n"
    "  --help          show this help and exit\n"
    "  --version       show the version and exit\n"
    "\n"
    "Environment: NO_COLOR (the QR code in the terminal's own colours), SPDLOG_LEVEL\n"
    "(log level on standard error, for example debug).\n"
    "\n"
    "Exit codes: 0 stopped by SIGINT, SIGTERM or SIGHUP, 1 could not start, 2 bad\n"
    "command line, 3 config.json could not be read (kept aside, nothing overwritten),\n"
    "4 the data directory or the target folder is in use by another Lumidock.\n";

// How long requests in hand may run on once a stop signal came.
constexpr std::chrono::seconds kStopGrace{2};

// Named in the user unit's RestartPreventExitStatus.
constexpr int kExitUnreadableConfig = 3;

enum class Output { Person, Json };

std::mutex output_mutex;

// Ends the process before the service ran: the reason and what to do next go
// to standard error for the person who started it, as an error in the
// journal.
[[noreturn]] void fail_start(int code, const std::string& reason, std::string_view advice = {}) {
    std::fflush(stdout);
    std::string text = "lumidock-service: " + reason + "\n";
    if (!advice.empty()) {
        text += advice;
        text += '\n';
    }
    platform::write_lines(stderr, text, spdlog::level::err);
    std::_Exit(code);
}

// The pairing offer as the desktop's pairing window receives it.
std::string pairing_info_line(CoreState& state, const PairingPayload& payload, std::uint16_t port) {
    const auto svg = render_qr_svg(payload, state.options.pair_page_url);
    if (!svg) {
        log::error("could not render the pairing QR code", {{"error", svg.error()}});
        return {};
    }
    json::Writer w(json::Style::Compact);
    w.begin_object();
    w.key("svg");
    w.string(*svg);
    w.key("pair_url");
    w.string(build_pair_url(payload, state.options.pair_page_url));
    w.key("payload_json");
    w.string(pairing_payload_json(payload));
    w.key("server_name");
    w.string(payload.name);
    w.key("port");
    w.unsigned_integer(port);
    w.key("hints");
    w.begin_array();
    for (const auto& hint : payload.hints) w.string(hint);
    w.end_array();
    w.key("fingerprint");
    w.string(payload.fp);
    w.end_object();
    auto text = std::move(w).finish();
    if (!text) return {};
    return *text + '\n';
}

// Whether the QR code is pinned to black on white: only on a terminal, and
// never when NO_COLOR asks for no colours.
TerminalColours terminal_colours() {
    const char* no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && *no_colour != '\0') return TerminalColours::None;
    return platform::standard_output_is_terminal() ? TerminalColours::BlackOnWhite : TerminalColours::None;
}

// The offer for a person: the code to scan and the same address as text
// (it is shown on the user's own terminal, as the desktop shows its QR code,
// and never logged).
std::string pairing_offer_text(CoreState& state, const PairingPayload& payload) {
    const auto qr = render_qr_text(payload, terminal_colours(), state.options.pair_page_url);
    std::string text = "\nScan this code with the phone's camera to pair it:\n\n";
    if (qr)
        text += *qr;
    else
        text += "(the QR code cannot be drawn: " + qr.error() + ")\n";
    text += "\nPairing address (for one phone, valid for 10 minutes):\n";
    text += build_pair_url(payload, state.options.pair_page_url);
    text += "\n\n" + service_console::new_code_hint(service_console::current_console());
    return text;
}

// `preface` goes before the offer for a person. The lock covers the new
// token too: of two offers made at once, the one printed last must be the
// one whose token is valid.
void print_pairing_offer(CoreState& state, std::uint16_t port, Output output, std::string_view preface = {}) {
    std::lock_guard lock(output_mutex);
    const PairingPayload payload = new_pairing_offer(state, port);
    std::string text =
        output == Output::Json ? pairing_info_line(state, payload, port) : pairing_offer_text(state, payload);
    if (text.empty()) return;
    if (output == Output::Person) text.insert(0, preface);
    platform::write_lines(stdout, text, spdlog::level::info);
}

// What a person reads above the offer that follows a change of the network.
std::string network_change_text(const std::vector<std::string>& hints) {
    if (hints.empty()) return "\nThe network changed: this PC has no network address now.\n";
    std::string text = "\nThe network changed. Addresses now:";
    for (const auto& hint : hints) text += " " + hint;
    return text + "\n";
}

// Where things are, once at start, for a person; a target folder that takes
// no files is a warning in the journal.
void print_overview(const CoreState& state, const fs::path& config_file, bool config_written, std::uint16_t port,
                    const std::vector<std::string>& hints) {
    std::string text = "Lumidock service " LUMIDOCK_VERSION "\n";
    text += "Configuration:          " + config_file.string();
    text += config_written ? " (written now, with the default settings)\n" : "\n";
    text += "Received files go to:   " + state.config.target_dir.string() + "\n";
    std::string problem;
    if (auto probed = write_probe(state.storage); !probed)
        problem = service_console::target_folder_problem(probed.error(), "                        ");
    std::string rest;
    rest += "PC name:                " + state.config.server_name + "\n";
    rest += "Port:                   " + std::to_string(port) + "\n";
    if (!hints.empty()) {
        rest += "Addresses:             ";
        for (const auto& hint : hints) rest += " " + hint;
        rest += "\n";
    }
    std::lock_guard lock(output_mutex);
    platform::write_lines(stdout, text, spdlog::level::info);
    if (!problem.empty()) platform::write_lines(stdout, problem, spdlog::level::warn);
    platform::write_lines(stdout, rest, spdlog::level::info);
}

void log_status(const ServerStatus& status) {
    std::visit(
        [](const auto& value) {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, ServerStatus::Starting>) {
                log::info("service status", {{"status", "starting"}});
            } else if constexpr (std::is_same_v<V, ServerStatus::Ready>) {
                log::info("service status", {{"status", "ready"}, {"port", std::to_string(value.port)}});
            } else if constexpr (std::is_same_v<V, ServerStatus::Receiving>) {
                log::debug("service status", {{"status", "receiving"},
                                              {"device", log::quoted(std::string_view(value.device))},
                                              {"file", log::quoted(std::string_view(value.file))},
                                              {"percent", std::to_string(value.percent)}});
            } else {
                log::error("service status", {{"status", "error"}, {"message", log::quoted(std::string_view(value.message))}});
            }
        },
        status.value);
}

// Logs every change of the status until the server stops.
boost::asio::awaitable<void> log_status_changes(std::shared_ptr<CoreState> state, ShutdownReceiver shutdown) {
    using namespace boost::asio::experimental::awaitable_operators;
    StatusReceiver receiver = state->hub.subscribe_status();
    log_status(receiver.current_and_mark_seen());
    for (;;) {
        auto which = co_await (shutdown.wait() ||
                               receiver.async_changed(boost::asio::as_tuple(boost::asio::use_awaitable)));
        if (which.index() == 0) co_return;
        auto [ec, changed] = std::get<1>(std::move(which));
        if (ec || !changed) co_return;
        log_status(*changed);
    }
}

int usage() {
    platform::write_lines(stderr,
                          "usage: lumidock-service [--data-dir DIR] [--mdns] [--json]\n"
                          "Try 'lumidock-service --help' for more information.\n",
                          spdlog::level::err);
    return 2;
}

// The configuration of the data directory; on a first start, one with the
// defaults that the desktop's wizard would propose, written before anything
// else so that the identity and the pairings of this run are found again.
struct StartConfig {
    Config config;
    bool written = false;
};

StartConfig load_or_write_config(const fs::path& data_dir) {
    const fs::path file = config_path(data_dir);
    auto loaded = load_config_keeping_unreadable(file, std::chrono::system_clock::now());
    if (!loaded) {
        const UnreadableConfig& unreadable = loaded.error();
        // The parser's own words; the person is told the fault in plain
        // words below, as an error.
        log::debug("config unreadable", {{"path", log::quoted(file)},
                                         {"error", unreadable.error.text()},
                                         {"kept", unreadable.kept ? log::quoted(*unreadable.kept) : std::string("none")}});
        const std::string advice =
            unreadable.kept
                ? "Repair it and move it back to " + file.string() +
                      ", or start lumidock-service again to begin with the default settings\n"
                      "(the identity and the paired phones stay as they are)."
                : "Repair or remove " + file.string() + " and start lumidock-service again.";
        fail_start(kExitUnreadableConfig, unreadable.text(), advice);
    }
    if (*loaded) return {std::move(**loaded), false};

    Config config;
    config.target_dir = default_target_dir();
    config.server_name = default_server_name();
    std::error_code ec;
    fs::create_directories(config.target_dir, ec);
    if (ec)
        fail_start(1, "could not create the target folder " + config.target_dir.string() + ": " + os_error_text(ec),
                   "Write a config.json with another \"target_dir\" into " + data_dir.string() + " or use --data-dir.");
    if (auto saved = save_config(file, config); !saved)
        fail_start(1, "could not write the configuration " + file.string() + ": " + saved.error().text());
    log::info("wrote default configuration",
              {{"path", log::quoted(file)}, {"target_dir", log::quoted(config.target_dir)}});
    return {std::move(config), true};
}

// A whole, positive number of milliseconds.
std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view text) {
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return std::chrono::milliseconds(value);
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before anything else: no log, no data directory, no network.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::fputs("lumidock-service " LUMIDOCK_VERSION "\n", stdout);
            return 0;
        }
        // The value of --data-dir may itself read "--help".
        if (arg == "--data-dir") ++i;
    }

    std::optional<std::filesystem::path> data_dir_arg;
    bool announce = false;
    Output output = Output::Person;
    // Hidden options of the end-to-end tests, which cannot wait for the real
    // time-outs: the stall of a request body and the lifetime of a token.
    std::optional<std::chrono::milliseconds> body_stall_timeout;
    std::optional<std::chrono::milliseconds> pairing_token_lifetime;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--data-dir" && i + 1 < argc && *argv[i + 1] != '\0') {
            data_dir_arg = argv[++i];
        } else if (arg == "--mdns") {
            announce = true;
        } else if (arg == "--json") {
            output = Output::Json;
        } else if (arg == "--test-body-stall-ms" && i + 1 < argc) {
            if (!(body_stall_timeout = parse_milliseconds(argv[++i]))) return usage();
        } else if (arg == "--test-pairing-ttl-ms" && i + 1 < argc) {
            if (!(pairing_token_lifetime = parse_milliseconds(argv[++i]))) return usage();
        } else {
            return usage();
        }
    }

    service_console::prepare_for_terminal();

    // Coloured only on a terminal (spdlog looks), and not at all under NO_COLOR.
    const char* no_colour = std::getenv("NO_COLOR");
    auto logger = spdlog::stderr_color_mt(
        "lumidock", no_colour != nullptr && *no_colour != '\0' ? spdlog::color_mode::never : spdlog::color_mode::automatic);
    if (platform::stream_is_journal(::fileno(stderr))) logger->set_formatter(std::make_unique<log::JournalFormatter>());
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();

    const std::filesystem::path data_dir = data_dir_arg ? *data_dir_arg : resolve_data_dir();
    log::info("Lumidock service starting", {{"version", LUMIDOCK_VERSION}, {"data_dir", log::quoted(data_dir)}});

    // Held until the process ends: taken before the configuration is read or
    // written, so that two services starting together cannot both write one.
    auto data_dir_lock = lock_data_dir(data_dir);
    if (!data_dir_lock) {
        if (data_dir_lock.error().kind() == DataDirLockError::Kind::InUse)
            fail_start(4, data_dir_lock.error().text(),
                       "Another lumidock-service or the Lumidock desktop program serves it. Stop that one first, "
                       "or give this one\nanother directory with --data-dir.");
        fail_start(1, data_dir_lock.error().text());
    }

    StartConfig start_config = load_or_write_config(data_dir);
    const fs::path config_file = config_path(data_dir);
    const std::uint16_t preferred_port = start_config.config.preferred_port;

    auto state = open_core_state(data_dir, std::move(start_config.config));
    if (!state) {
        if (state.error().data_dir_in_use()) fail_start(4, state.error().text());
        // Refused before anything was swept or written in the folder.
        if (state.error().target_folder_in_use())
            fail_start(4, state.error().text(),
                       "Another Lumidock serves it with another data directory. Stop that one first, or set another\n"
                       "\"target_dir\" in " + config_file.string() + ".");
        fail_start(1, "could not open the service state in " + data_dir.string() + ": " + state.error().text());
    }

    Runtime runtime;
    // Signals are caught before the server starts, so that a stop that
    // arrives early still ends the process cleanly.
    boost::asio::signal_set signals(runtime.io());
    for (const int signal : service_console::stop_signals()) signals.add(signal);
    std::promise<int> stopped;
    signals.async_wait([&stopped](const boost::system::error_code& ec, int signal) {
        if (!ec) stopped.set_value(signal);
    });

    if (pairing_token_lifetime) {
        (*state)->pairing.with([&](PairingState& pairing) { pairing.ttl = *pairing_token_lifetime; });
    }
    // Subscribed before the server starts: the first phone may pair at once.
    EventReceiver pairings = (*state)->hub.subscribe_events();
    const auto drain = std::make_shared<RequestDrain>();
    ServerContext context{runtime.executor(), runtime.blocking(), {}, runtime.loops(), drain};
    if (body_stall_timeout) context.limits.body_stall_timeout = *body_stall_timeout;
    auto server = server_start(*state, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), preferred_port),
                               context);
    if (!server) {
        log::error("server start failed", {{"error", server.error().text()}});
        signals.cancel();
        fail_start(1, "the server could not start: " + server.error().text());
    }
    const std::uint16_t port = server->local_addr.port();
    boost::asio::co_spawn(runtime.executor(), log_status_changes(*state, server->shutdown.subscribe()),
                          boost::asio::detached);
    // The code on screen was used up by the pairing: the next phone gets a
    // new one without anyone asking, as in the desktop's pairing window.
    boost::asio::co_spawn(runtime.executor(),
                          service_console::after_each_pairing(
                              std::move(pairings), server->shutdown.subscribe(),
                              [state = *state, port, output](const ServerEvent::DevicePaired& paired) {
                                  print_pairing_offer(*state, port, output,
                                                      "\nPaired: " + filter_name_chars(paired.display_name) + "\n");
                              }),
                          boost::asio::detached);

    // Watched before the first offer is made, so that an address that comes
    // or goes after it brings a fresh one: the hints of an offer are the
    // addresses of its moment (none at all when the service starts before
    // the network is up).
    auto hint_watch = PairingHintWatch::start(
        runtime.executor(), port, (*state)->options.interface_addresses,
        [state = *state, port, output](const std::vector<std::string>& hints) {
            print_pairing_offer(*state, port, output, network_change_text(hints));
        });
    if (!hint_watch)
        log::warn("pairing offers cannot follow changes of the network", {{"error", hint_watch.error().message()}});

    if (output == Output::Person)
        print_overview(**state, config_file, start_config.written, port, pairing_hints(port, (*state)->options.interface_addresses));
    print_pairing_offer(**state, port, output);

    // Phones find the service by its announcement; without it they still have
    // the address hints of the pairing payload. The names are claimed in the
    // background, against other hosts that may hold them, and a stop is
    // honoured meanwhile; the name taken is printed once the claim ends.
    std::optional<mdns::MdnsAnnouncement> announcement;
    if (announce) {
        mdns::AnnouncedCallback print_announced;
        if (output == Output::Person)
            print_announced = [](std::string_view instance) {
                std::lock_guard lock(output_mutex);
                platform::write_lines(stdout, "Announced as:           " + std::string(instance) + "\n",
                                      spdlog::level::info);
            };
        if (auto announced = mdns::announce_mdns((*state)->config.server_name, (*state)->identity.fingerprint, port,
                                                 std::move(print_announced)))
            announcement.emplace(std::move(*announced));
        else
            log::error("mDNS announce failed; devices need the address hints", {{"error", announced.error().text}});
    }

    // Standard input asks for fresh offers. Its end (a closed terminal, or
    // /dev/null) does not stop the service; only a signal does.
    service_console::read_pair_requests([state = *state, port, output] { print_pairing_offer(*state, port, output); });

    const int signal = stopped.get_future().get();
    log::info("stopping on signal", {{"signal", std::to_string(signal)}});
    // No offer after this point: the token is withdrawn.
    if (hint_watch) hint_watch->reset();
    stop_pairing(**state);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    stop_server(*server);
    announcement.reset();  // withdraws the service before the process ends
    // A body being received ends as one cut short: its bytes are synced and
    // its upload's session recorded, so the phone resumes at the next start.
    if (!drain->drain(deadline)) log::warn("requests still in hand at the end of the stop");
    // Lets the accept loop and the maintenance task see the stop, and the
    // answers go out, for what is left of the moment.
    runtime.stop(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
    // The thread reading standard input may still be blocked; the process
    // ends without waiting for it.
    std::fflush(stdout);
    std::_Exit(0);
}
