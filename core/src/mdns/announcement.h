#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "mdns/responder.h"
#include "platform/system_info.h"

namespace lumidock::mdns {

inline constexpr std::string_view service_type = "_mervanto._tcp.local.";

// The service announced for one run of the HTTPS server. It lives exactly as
// long as this value: releasing it withdraws the service under the name it is
// announced under then (unregister, at most 500 ms for the responder's
// confirmation, then shut the responder down).
class MdnsAnnouncement {
public:
    MdnsAnnouncement(std::unique_ptr<Responder> daemon, std::string fullname);
    MdnsAnnouncement(MdnsAnnouncement&& other) noexcept = default;
    MdnsAnnouncement& operator=(MdnsAnnouncement&& other) noexcept;
    MdnsAnnouncement(const MdnsAnnouncement&) = delete;
    MdnsAnnouncement& operator=(const MdnsAnnouncement&) = delete;
    ~MdnsAnnouncement();

    // The service's full name as announced last: the one the responder formed
    // from the server name, or the one a conflict with another host renamed
    // it to ("Name (2)._mervanto._tcp.local."); the described one before its
    // first claim ends.
    std::string fullname() const;
    // The first label of that name, unescaped: what a phone lists.
    std::string instance_name() const;

private:
    void release() noexcept;

    std::unique_ptr<Responder> daemon_;
    std::string fullname_;  // as registered: the key to the responder's service
};

// Told the instance name (unescaped, as a phone lists it) each time the
// service goes out under a name it did not go out under before: when the
// first claim ends, and when a claim after a rename ends. On the responder's
// thread.
using AnnouncedCallback = std::function<void(std::string_view instance_name)>;

// Starts a responder of its own and registers "_mervanto._tcp.local." under
// the server name, with TXT "v" = "1" and "fp" = the fingerprint, on `port`.
// Returns at once: the names are claimed (probed, and where another host
// holds one, the next free one taken) and announced from there on, and again
// on each network that comes. Without a usable interface that is a wait, not
// a failure. Fails only when the responder cannot start.
std::expected<MdnsAnnouncement, MdnsError> announce_mdns(std::string_view server_name, std::string_view fingerprint,
                                                         std::uint16_t port, AnnouncedCallback announced = {});

// "mervanto-" and the server name reduced to lower-case ASCII letters, digits
// and single dashes; "mervanto" when nothing is left.
std::string mdns_host_label(std::string_view server_name);

// The interface addresses that lan_address keeps, sorted, each once.
std::vector<boost::asio::ip::address> local_addresses();
std::vector<boost::asio::ip::address> local_addresses(const std::vector<platform::Ipv4InterfaceAddress>& interfaces);

// Keeps an IPv4 address outside 127.0.0.0/8 and 169.254.0.0/16; nothing else.
std::optional<boost::asio::ip::address> lan_address(const boost::asio::ip::address& address);

}  // namespace lumidock::mdns
