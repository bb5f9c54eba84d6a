#pragma once

// The address hints of the pairing offer, followed as the network changes: a
// lease that moves, a cable plugged in after the start, a new network. The
// system tells of each change of the interfaces (platform/interface_watch.h);
// a burst of such notices (an address removed and another added, as a DHCP
// client does) is read as one change once it has settled, and only hints
// that differ from the last ones are reported. Both the headless service and
// the desktop hold one beside their server, with the port it is bound to.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/socket_handle.h"
#include "service/pairing.h"

namespace lumidock {

// Opens the socket on which the system's notices arrive (a non-blocking
// socket, see platform::open_interface_watch); tests hand in their own.
using InterfaceNoticeSource = std::function<std::expected<platform::SocketHandle, std::error_code>()>;
InterfaceNoticeSource system_interface_notices();

// A burst has settled once no notice came for this long...
inline constexpr std::chrono::milliseconds kHintSettleTime{250};
// ...or, when notices keep coming, this long after its first one.
inline constexpr std::chrono::milliseconds kHintSettleLimit{1000};

class PairingHintWatch {
public:
    using Changed = std::function<void(const std::vector<std::string>& hints)>;

    // Subscribes to the notices first and then reads the hints of now, so
    // that no change after the start goes unseen. `changed` runs on
    // `executor`, one call at a time, with the new hints. Fails only when the
    // notices cannot be had.
    static std::expected<std::unique_ptr<PairingHintWatch>, std::error_code> start(
        boost::asio::any_io_executor executor, std::uint16_t port, InterfaceAddressSource addresses, Changed changed,
        const InterfaceNoticeSource& notices = system_interface_notices());

    PairingHintWatch(const PairingHintWatch&) = delete;
    PairingHintWatch& operator=(const PairingHintWatch&) = delete;
    // Ends the watch: once it returns, no call of `changed` begins (one under
    // way on another thread is waited for). Not to be called from `changed`.
    ~PairingHintWatch();

    // The hints read at the start.
    const std::vector<std::string>& initial_hints() const { return initial_hints_; }

    struct Watch;

private:
    PairingHintWatch(std::shared_ptr<Watch> watch, std::vector<std::string> initial_hints);

    std::shared_ptr<Watch> watch_;
    std::vector<std::string> initial_hints_;
};

}  // namespace lumidock
