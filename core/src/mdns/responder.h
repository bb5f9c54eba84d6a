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

// A name of a service that another host holds, and the one taken instead.
struct NameChange {
    enum class Kind { Instance, Host };
    Kind kind = Kind::Instance;
    std::string old_name;  // the full name, or the host name, as text
    std::string new_name;
};
// Told of each rename, on the responder's thread.
using RenameObserver = std::function<void(const NameChange&)>;

// A multicast DNS responder for DNS-SD services over IPv4, on a thread of its
// own. It shares port 5353 with the other responders of the machine, joins
// the group on every IPv4 interface that is up and can multicast, and answers
// on the interface a query came in on: multicast after the usual short delay,
// directly to queriers that ask for a unicast answer, and to one-shot
// ("legacy") queriers from other ports. Known answers are left out.
// Registering first probes the service's unique names (instance and host)
// and takes the next free ones where another host holds them ("Name (2)",
// "mervanto-pc-2"); then it announces the service three times (at 0, 1 and 3
// seconds). A conflict heard later starts the probes over, and a rename
// where the other host still holds the name. Unregistering sends the records
// with TTL 0.
class Responder {
public:
    // Fails when no socket can be opened or bound, or no interface joined.
    static std::expected<std::unique_ptr<Responder>, MdnsError> start();

    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    // Shuts down when that has not happened yet, and waits for the thread,
    // which has nothing left to do but close its socket.
    ~Responder();

    // Answers once probing has ended and the first announcement is out, with
    // the full name announced (the described one, or the one it was renamed
    // to). Fails for a full name already registered, or on shut-down.
    std::expected<std::string, MdnsError> register_service(const ServiceDescription& service,
                                                           RenameObserver renamed = {});

    // The full name a service registered as `fullname` is announced under
    // now; it changes when a later conflict renames the service. Nothing for
    // a name not registered.
    std::optional<std::string> announced_name(std::string_view fullname) const;

    // By the full name it was registered as, renamed or not. Refused at once
    // after shut-down. Otherwise the outcome arrives once the goodbye packets
    // have been sent (an error for a name not registered).
    std::expected<std::future<UnregisterOutcome>, MdnsError> unregister(std::string_view fullname);

    // Says goodbye for every service still registered and stops; returns
    // without waiting for that.
    void shutdown();

private:
    struct Impl;
    Responder() = default;

    std::shared_ptr<Impl> impl_;
    std::thread thread_;
};

}  // namespace lumidock::mdns
