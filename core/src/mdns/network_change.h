#pragma once

#include <span>
#include <vector>

#include "mdns/service_records.h"

// How the responder follows the network. The interfaces are read again after
// each burst of changes that the system reports; two readings compared tell
// which links came, went or changed their addresses, and what every
// registered service must send, join, leave and probe because of it. Plain
// values, no sockets and no clock, so that each rule can be checked against
// a table of readings.
namespace lumidock::mdns {

// A registered service as far as the links concern it.
struct ServiceOnLinks {
    ServiceDescription service;
    // Links where the names it holds now went out: it answers there, and
    // says goodbye there at its end.
    std::vector<unsigned> announced;
    // Links of the probe round under way, where its names are claimed before
    // they are announced.
    std::vector<unsigned> probing;
};

struct Outgoing {
    unsigned link = 0;
    DnsMessage message;
};

struct NetworkChange {
    std::vector<Link> joined;  // new links: join the group there
    std::vector<Link> left;    // links gone, down, or without an IPv4 address: leave it
    // The host's address records anew, with the cache-flush bit, and a
    // goodbye for each address record gone, on the links that stay: sent at
    // once and, as any announcement, once more a second later.
    std::vector<Outgoing> address_updates;
    // A goodbye for all of a service on a link that stays but where it has
    // no address left; sent once.
    std::vector<Outgoing> goodbyes;
};

// Compares the links before a change with those after it (each up, able to
// multicast, with its IPv4 addresses) and brings the services to it, in
// place:
// - The described addresses follow the network: those that no link has any
//   more are dropped, and every LAN address that a link gained is added (a
//   service in automatic mode gives each link's own addresses anyway).
// - A link gone is dropped from a service's announced and probing links.
// - On a new link, and on a link that stayed but where the service had no
//   address before, the service probes its names before announcing there.
// - On a link that stayed where the service is announced, a change of the
//   addresses it gives, or an address that no link has any more, is told by
//   an address update; where it gives none any more it says goodbye there.
// Nothing changes the service's names: only a conflict heard while probing
// renames it.
NetworkChange follow_network(std::span<const Link> before, std::span<const Link> now,
                             std::span<ServiceOnLinks> services);

// Whether a list of interface indexes holds the one given.
bool holds(const std::vector<unsigned>& links, unsigned index);

}  // namespace lumidock::mdns
