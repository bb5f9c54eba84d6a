#pragma once

#include <expected>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "mdns/service_records.h"

namespace lumidock::mdns {

using UnregisterOutcome = std::expected<void, MdnsError>;

// A multicast DNS responder for DNS-SD services over IPv4, on a thread of its
// own. It shares port 5353 with the other responders of the machine, joins
// the group on every IPv4 interface that is up and can multicast, and answers
// on the interface a query came in on: multicast after the usual short delay,
// directly to queriers that ask for a unicast answer, and to one-shot
// ("legacy") queriers from other ports. Known answers are left out.
// Registering announces a service three times (at 0, 1 and 3 seconds);
// unregistering sends its records with TTL 0. No probing: the instance and
// host names are the caller's to choose.
class Responder {
public:
    // Fails when no socket can be opened or bound, or no interface joined.
    static std::expected<std::unique_ptr<Responder>, MdnsError> start();

    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    // Shuts down when that has not happened yet, and waits for the thread,
    // which has nothing left to do but close its socket.
    ~Responder();

    // Answers once the service is on record and its first announcement is out.
    // Fails for a full name already registered, or after shut-down.
    std::expected<void, MdnsError> register_service(const ServiceDescription& service);

    // Refused at once after shut-down. Otherwise the outcome arrives once the
    // goodbye packets have been sent (an error for a name not registered).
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
