/*
 * Registers one mDNS service with a responder of its own and ties its withdrawal to the lifetime
 * of a move-only value. announce_mdns starts the responder, describes and registers the service,
 * then hands both the responder and the registered name to MdnsAnnouncement. While the responder
 * is held, name queries go to it first, so a rename shows up without being stored here. The
 * helpers at the end derive the host label and the address list that go into the description.
 */
#include "mdns/announcement.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/text.h"

namespace lumidock::mdns {

MdnsAnnouncement::MdnsAnnouncement(std::unique_ptr<Responder> daemon, std::string fullname)
    : daemon_(std::move(daemon)), fullname_(std::move(fullname)) {}

// The service held so far is withdrawn before the other one is taken over. Without the self check,
// release() would reset the very responder that is about to be moved.
MdnsAnnouncement& MdnsAnnouncement::operator=(MdnsAnnouncement&& other) noexcept {
    if (this != &other) {
        release();
        daemon_ = std::move(other.daemon_);
        fullname_ = std::move(other.fullname_);
    }
    return *this;
}

MdnsAnnouncement::~MdnsAnnouncement() { release(); }

// Falls back to the stored name when the responder reports none, and when there is no responder
// because it was released or moved away.
std::string MdnsAnnouncement::fullname() const {
    if (!daemon_) return fullname_;
    return daemon_->announced_name(fullname_).value_or(fullname_);
}

// The full name is escaped text, so it is parsed rather than cut at the first dot: "Room
// 2\.1._mervanto._tcp.local." gives "Room 2.1". A name that does not parse gives an empty string.
std::string MdnsAnnouncement::instance_name() const {
    auto name = parse_name_text(fullname());
    if (!name || name->labels.empty()) return {};
    return name->labels.front();
}

// Unregistering comes before the shutdown because the responder has to be running to send the
// goodbye. The reset at the end makes a second call do nothing, as does the null pointer left by a
// move.
void MdnsAnnouncement::release() noexcept {
    if (!daemon_) return;
    // The outcome itself does not matter: the goodbye is best effort, and a
    // stop must not hang on a responder that does not confirm.
    if (auto outcome = daemon_->unregister(fullname_)) outcome->wait_for(std::chrono::milliseconds(500));
    daemon_->shutdown();
    daemon_.reset();
}

std::expected<MdnsAnnouncement, MdnsError> announce_mdns(std::string_view server_name, std::string_view fingerprint,
                                                         std::uint16_t port, AnnouncedCallback announced) {
    auto daemon = Responder::start();
    if (!daemon) return std::unexpected(daemon.error());
    const std::string host = mdns_host_label(server_name) + ".local.";
    const TxtProperty properties[] = {{"v", "1"}, {"fp", std::string(fingerprint)}};
    const auto addresses = local_addresses();
    auto service = describe_service(service_type, server_name, host, addresses, port, properties);
    if (!service) return std::unexpected(service.error());
    // A start without any kept address still goes on to register a service.
    if (addresses.empty()) use_automatic_addresses(*service);
    const std::string fullname = service->fullname();
    // Logged here, where the desktop's default filter lets it through: the
    // responder's own lines are for debugging.
    ServiceObserver observer;
    observer.renamed = [](const NameChange& change) {
        log::info(change.kind == NameChange::Kind::Instance ? "mDNS instance name taken; renamed"
                                                            : "mDNS host name taken; renamed",
                  {{"old", log::quoted(std::string_view(change.old_name))},
                   {"new", log::quoted(std::string_view(change.new_name))}});
    };
    // Captures the name by value, since the observer outlives this call.
    observer.waiting = [fullname] {
        log::info("mDNS announcement waits for a network", {{"fullname", log::quoted(std::string_view(fullname))}});
    };
    observer.announced = [announced = std::move(announced)](const std::string& name) {
        log::info("mDNS service announced", {{"fullname", log::quoted(std::string_view(name))}});
        if (!announced) return;
        auto parsed = parse_name_text(name);
        // The label handed over is a view into `parsed`, so it is valid during the callback; a
        // receiver that keeps it has to copy it.
        if (parsed && !parsed->labels.empty()) announced(parsed->labels.front());
    };
    auto registered = (*daemon)->register_service(*service, std::move(observer));
    if (!registered) return std::unexpected(registered.error());
    log::info("mDNS announce started", {{"fullname", log::quoted(std::string_view(fullname))}, {"port", std::to_string(port)}});
    if (*registered == Registration::WaitingForLink)
        log::info("mDNS announcement waits for a network", {{"fullname", log::quoted(std::string_view(fullname))}});
    return MdnsAnnouncement(std::move(*daemon), fullname);
}

// "Büro  PC!" maps to "b-ro--pc-", collapses to "b-ro-pc-", is trimmed to "b-ro-pc" and returns
// "mervanto-b-ro-pc". A name without ASCII letters or digits, or an empty one, leaves no character
// other than dashes and takes the fixed label.
std::string mdns_host_label(std::string_view server_name) {
    const auto characters = decode_utf8(to_valid_utf8(server_name)).value_or(std::u32string());
    std::string mapped;
    for (const char32_t c : characters) {
        if (c >= U'A' && c <= U'Z')
            mapped += static_cast<char>(c - U'A' + U'a');
        else if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'))
            mapped += static_cast<char>(c);
        else
            mapped += '-';
    }
    std::string label;
    for (const char c : mapped)
        if (c != '-' || label.empty() || label.back() != '-') label += c;
    const auto first = label.find_first_not_of('-');
    if (first == std::string::npos) return "mervanto";
    const auto last = label.find_last_not_of('-');
    return "mervanto-" + label.substr(first, last - first + 1);
}

std::optional<boost::asio::ip::address> lan_address(const boost::asio::ip::address& address) {
    if (!address.is_v4() || !lan_ipv4(address.to_v4().to_bytes())) return std::nullopt;
    return address;
}

std::vector<boost::asio::ip::address> local_addresses(const std::vector<platform::Ipv4InterfaceAddress>& interfaces) {
    std::vector<boost::asio::ip::address_v4> kept;
    for (const auto& i : interfaces)
        if (auto a = lan_address(boost::asio::ip::address_v4(i.address))) kept.push_back(a->to_v4());
    std::sort(kept.begin(), kept.end());
    // std::unique drops equal neighbours, which is why the list is sorted first; an address
    // present on two interfaces then appears once.
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return {kept.begin(), kept.end()};
}

std::vector<boost::asio::ip::address> local_addresses() { return local_addresses(platform::ipv4_interface_addresses()); }

}  // namespace lumidock::mdns
