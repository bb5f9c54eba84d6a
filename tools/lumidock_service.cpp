// The device service without the desktop: opens the state of a data
// directory whose "config.json" names the target folder, serves the HTTPS API,
// and offers a pairing. The pairing information (QR code as SVG, pairing URL,
// payload) is printed as one compact JSON line on standard output at start
// and again for every line "pair" read from standard input; a new line means
// a new token, the previous one is then void. Logs go to standard error;
// SPDLOG_LEVEL (for example "debug") changes the level. SIGINT or SIGTERM
// stops the service. With --mdns the service is announced over mDNS with the
// bound port and withdrawn at the stop; without it nothing is multicast, so
// that tests on the host's network stay on loopback.
//
//   lumidock-service [--data-dir DIR] [--mdns]
//
// Changes of the service status are logged ("service status"; progress of
// a transfer only at the debug level), as the desktop would show them.
//
// Exit codes: 0 after a stop by signal, 1 when the service cannot start,
// 2 for a bad command line, 3 when the data directory has no configuration.

#include <charconv>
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
#include "http/runtime.h"
#include "http/server.h"
#include "mdns/announcement.h"
#include "service/core_state.h"
#include "service/pairing.h"
#include "service/server_start.h"
#include "service/status.h"
#include "store/config.h"
#include "store/json_record.h"

namespace {

using namespace lumidock;

std::mutex output_mutex;

// The pairing offer as the desktop's pairing window receives it.
std::string pairing_info_line(CoreState& state, std::uint16_t port) {
    const PairingPayload payload = new_pairing_offer(state, port);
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
    return text ? *text : std::string();
}

void print_pairing_info(CoreState& state, std::uint16_t port) {
    const std::string line = pairing_info_line(state, port);
    if (line.empty()) return;
    std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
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
                log::warn("service status", {{"status", "error"}, {"message", log::quoted(std::string_view(value.message))}});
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

// A whole, positive number of milliseconds.
std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view text) {
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return std::chrono::milliseconds(value);
}

int usage() {
    std::cerr << "usage: lumidock-service [--data-dir DIR] [--mdns]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> data_dir_arg;
    bool announce = false;
    // Hidden options of the end-to-end tests, which cannot wait for the real
    // time-outs: the stall of a request body and the lifetime of a token.
    std::optional<std::chrono::milliseconds> body_stall_timeout;
    std::optional<std::chrono::milliseconds> pairing_token_lifetime;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--data-dir" && i + 1 < argc) {
            data_dir_arg = argv[++i];
        } else if (arg == "--mdns") {
            announce = true;
        } else if (arg == "--test-body-stall-ms" && i + 1 < argc) {
            if (!(body_stall_timeout = parse_milliseconds(argv[++i]))) return usage();
        } else if (arg == "--test-pairing-ttl-ms" && i + 1 < argc) {
            if (!(pairing_token_lifetime = parse_milliseconds(argv[++i]))) return usage();
        } else {
            return usage();
        }
    }

    auto logger = spdlog::stderr_color_mt("lumidock");
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();

    const std::filesystem::path data_dir = data_dir_arg ? *data_dir_arg : resolve_data_dir();
    log::info("Lumidock service starting", {{"version", LUMIDOCK_VERSION}, {"data_dir", log::quoted(data_dir)}});

    auto config = load_config(config_path(data_dir));
    if (!config) {
        log::error("config unreadable", {{"error", config.error().text()}});
        return 1;
    }
    if (!*config) {
        log::error("no configuration in the data directory", {{"path", log::quoted(config_path(data_dir))}});
        return 3;
    }
    const std::uint16_t preferred_port = (*config)->preferred_port;

    auto state = open_core_state(data_dir, std::move(**config));
    if (!state) {
        log::error("could not open the service state", {{"error", state.error().text()}});
        return 1;
    }

    Runtime runtime;
    // Signals are caught before the server starts, so that a stop that
    // arrives early still ends the process cleanly.
    boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
    std::promise<int> stopped;
    signals.async_wait([&stopped](const boost::system::error_code& ec, int signal) {
        if (!ec) stopped.set_value(signal);
    });

    if (pairing_token_lifetime) {
        (*state)->pairing.with([&](PairingState& pairing) { pairing.ttl = *pairing_token_lifetime; });
    }
    ServerContext context{runtime.executor(), runtime.blocking(), {}, runtime.loops()};
    if (body_stall_timeout) context.limits.body_stall_timeout = *body_stall_timeout;
    auto server = server_start(*state, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), preferred_port),
                               context);
    if (!server) {
        log::error("server start failed", {{"error", server.error().text()}});
        signals.cancel();
        return 1;
    }
    const std::uint16_t port = server->local_addr.port();
    boost::asio::co_spawn(runtime.executor(), log_status_changes(*state, server->shutdown.subscribe()),
                          boost::asio::detached);

    // Phones find the service by its announcement; without it they still have
    // the address hints of the pairing payload.
    std::optional<mdns::MdnsAnnouncement> announcement;
    if (announce) {
        if (auto announced = mdns::announce_mdns((*state)->config.server_name, (*state)->identity.fingerprint, port))
            announcement.emplace(std::move(*announced));
        else
            log::error("mDNS announce failed; devices need the address hints", {{"error", announced.error().text}});
    }

    print_pairing_info(**state, port);
    // Standard input asks for fresh offers. Its end (a closed terminal, or
    // /dev/null) does not stop the service; only a signal does.
    std::thread([state = *state, port] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "pair") print_pairing_info(*state, port);
        }
    }).detach();

    const int signal = stopped.get_future().get();
    log::info("stopping on signal", {{"signal", std::to_string(signal)}});
    stop_pairing(**state);
    stop_server(*server);
    announcement.reset();  // withdraws the service before the process ends
    // Lets the accept loop and the maintenance task see the stop, and open
    // requests finish, for a moment.
    runtime.stop(std::chrono::seconds(2));
    // The thread reading standard input may still be blocked; the process
    // ends without waiting for it.
    std::fflush(stdout);
    std::_Exit(0);
}
