#include "service/hint_watch.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "platform/interface_watch.h"

namespace lumidock {

namespace asio = boost::asio;
using HintClock = std::chrono::steady_clock;

InterfaceNoticeSource system_interface_notices() { return [] { return platform::open_interface_watch(); }; }

namespace {

std::string joined_hints(const std::vector<std::string>& hints) {
    std::string text;
    for (const auto& hint : hints) {
        if (!text.empty()) text += ' ';
        text += hint;
    }
    return text;
}

}  // namespace

// Lives on as long as an operation of it is pending; everything but `ended`
// and the call of `changed` is touched on the strand only.
struct PairingHintWatch::Watch : std::enable_shared_from_this<Watch> {
    Watch(asio::any_io_executor executor, int fd, std::uint16_t port_number, InterfaceAddressSource source,
          Changed on_changed)
        : strand(asio::make_strand(std::move(executor))),
          notices(strand, fd),
          settle(strand),
          port(port_number),
          addresses(std::move(source)),
          changed(std::move(on_changed)) {}

    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor notices;
    asio::steady_timer settle;
    const std::uint16_t port;
    const InterfaceAddressSource addresses;
    const Changed changed;
    std::vector<std::string> last;
    bool settling = false;
    HintClock::time_point first_notice;
    HintClock::time_point last_notice;

    std::mutex call_mutex;
    bool ended = false;  // under call_mutex

    void wait_for_notices() {
        notices.async_wait(asio::posix::descriptor_base::wait_read,
                           [self = shared_from_this()](const boost::system::error_code& ec) { self->on_readable(ec); });
    }

    void on_readable(const boost::system::error_code& ec) {
        if (ec || !notices.is_open()) return;
        auto any = platform::read_interface_notices(notices.native_handle());
        if (!any) {
            log::warn("pairing offers cannot follow changes of the network", {{"error", any.error().message()}});
            boost::system::error_code ignored;
            notices.close(ignored);
            return;
        }
        if (*any) {
            last_notice = HintClock::now();
            if (!settling) {
                settling = true;
                first_notice = last_notice;
                wait_until(last_notice + kHintSettleTime);
            }
        }
        wait_for_notices();
    }

    void wait_until(HintClock::time_point when) {
        settle.expires_at(when);
        settle.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->on_settle(ec); });
    }

    // A notice during the wait moves the reading on, up to the limit.
    void on_settle(const boost::system::error_code& ec) {
        if (ec || !notices.is_open()) return;
        const auto quiet_from = last_notice + kHintSettleTime;
        const auto limit = first_notice + kHintSettleLimit;
        if (HintClock::now() < std::min(quiet_from, limit)) {
            wait_until(std::min(quiet_from, limit));
            return;
        }
        settling = false;
        std::vector<std::string> now = pairing_hints(port, addresses);
        if (now == last) {
            log::debug("network changed; pairing hints unchanged", {{"hints", log::quoted(std::string_view(joined_hints(now)))}});
            return;
        }
        last = std::move(now);
        log::info("network changed; new pairing hints", {{"hints", log::quoted(std::string_view(joined_hints(last)))}});
        std::lock_guard lock(call_mutex);
        if (!ended) changed(last);
    }

    void end() {
        {
            std::lock_guard lock(call_mutex);
            ended = true;
        }
        asio::post(strand, [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->settle.cancel();
            self->notices.close(ignored);
        });
    }
};

std::expected<std::unique_ptr<PairingHintWatch>, std::error_code> PairingHintWatch::start(
    asio::any_io_executor executor, std::uint16_t port, InterfaceAddressSource addresses, Changed changed,
    const InterfaceNoticeSource& notices) {
    auto opened = notices();
    if (!opened) return std::unexpected(opened.error());
    auto watch = std::make_shared<Watch>(std::move(executor), static_cast<int>(*opened), port, std::move(addresses),
                                         std::move(changed));
    // Read after the subscription: a change from here on comes as a notice.
    watch->last = pairing_hints(port, watch->addresses);
    std::vector<std::string> initial = watch->last;
    asio::post(watch->strand, [watch] { watch->wait_for_notices(); });
    return std::unique_ptr<PairingHintWatch>(new PairingHintWatch(std::move(watch), std::move(initial)));
}

PairingHintWatch::PairingHintWatch(std::shared_ptr<Watch> watch, std::vector<std::string> initial_hints)
    : watch_(std::move(watch)), initial_hints_(std::move(initial_hints)) {}

PairingHintWatch::~PairingHintWatch() { watch_->end(); }

}  // namespace lumidock
