#pragma once

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "mdns/service_records.h"

namespace lumidock::mdns {

using UnregisterOutcome = std::expected<void, MdnsError>;

// Where a service stands when its registration returns: its names are being
// claimed, or it has no link yet and waits for one.
enum class Registration { Claiming, WaitingForLink };

// A name of a service that another host holds, and the one taken instead.
struct NameChange {
    enum class Kind { Instance, Host };
    Kind kind = Kind::Instance;
    std::string old_name;  // the full name, or the host name, as text
    std::string new_name;
};
// What a registered service tells its owner, each on the responder's thread.
struct ServiceObserver {
    // Its names are claimed and went out: when the first claim ends, and when
    // a claim ends after a rename, with the full name announced then.
    std::function<void(const std::string& fullname)> announced;
    // Another host holds one of its names; the next one is claimed instead.
    std::function<void(const NameChange&)> renamed;
    // It has no link left to be announced on and waits for one: once per
    // wait. A wait from the registration on is told by its answer instead.
    std::function<void()> waiting;
};

// A multicast DNS responder for DNS-SD services over IPv4, on a thread of its
// own. It shares port 5353 with the other responders of the machine, joins
// the group on every IPv4 interface that is up, connected and can multicast,
// and answers on the interface a query came in on: multicast after the usual
// short delay, directly to queriers that ask for a unicast answer, and to
// one-shot ("legacy") queriers from other ports. Known answers are left out.
// A registered service first has its unique names (instance and host)
// probed, and takes the next free ones where another host holds them
// ("Name (2)", "mervanto-pc-2"); then it is announced three times (at 0, 1
// and 3 seconds). A conflict heard later starts the probes over, and a rename
// where the other host still holds the name. Unregistering sends the records
// with TTL 0, where they went out.
// The responder follows the network: the system tells it of every change
// of the interfaces. An address or a link reported gone is gone at once
// from the answers and from the addresses packets leave from; a link
// without an address sends nothing. 250 ms after the first notice of a
// burst it reads the interfaces again. It joins the group on a new link and
// claims the names there before announcing them, and so on a link that
// gained an address or went down meanwhile, however briefly (the new
// address may belong to another network); it says goodbye for each address
// gone; it leaves a link that went. Without any link it waits for one. A
// response heard before a claim's first probe on a link is ignored there:
// it may be a stale one of an earlier claim. A name given up in a rename is
// withdrawn where it went out, and nothing more of it is sent. An
// announcement repeats no record multicast on the link within the last
// second; it waits for it.
class Responder {
public:
    // Fails when the socket cannot be opened, bound or set up; no usable
    // interface is no failure.
    static std::expected<std::unique_ptr<Responder>, MdnsError> start();

    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    // Shuts down when that has not happened yet, and waits for the thread,
    // which has nothing left to do but close its sockets.
    ~Responder();

    // Registers at once; the claim goes on on the responder's thread, and the
    // observer hears how it goes. Fails for a full name already registered,
    // or after shut-down.
    std::expected<Registration, MdnsError> register_service(const ServiceDescription& service,
                                                            ServiceObserver observer = {});

    // The full name a service registered as `fullname` was last announced
    // under; it changes when a claim after a rename ends. Nothing for a name
    // not registered or not announced yet.
    std::optional<std::string> announced_name(std::string_view fullname) const;

    // By the full name it was registered as, renamed or not. Refused at once
    // after shut-down. Otherwise the outcome arrives once the goodbye packets
    // have been sent (an error for a name not registered). Names that were
    // only probed get no goodbye.
    std::expected<std::future<UnregisterOutcome>, MdnsError> unregister(std::string_view fullname);

    // Says goodbye for every service still registered and stops; returns
    // without waiting for that. Every timer of a claim ends with it.
    void shutdown();

private:
    struct Impl;
    Responder() = default;

    std::shared_ptr<Impl> impl_;
    std::thread thread_;
};

}  // namespace lumidock::mdns
