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
    // Set by follow_network when the probe round starts over: a link came
    // to claim the names on, or a link of the round has another address to
    // claim now.
    bool probe_again = false;
};

struct Outgoing {
    unsigned link = 0;
    DnsMessage message;
};

struct NetworkChange {
    std::vector<Link> joined;  // new links: join the group there
    std::vector<Link> left;    // links gone, down, or without an IPv4 address: leave it
    // A goodbye for each address record gone, on the links that stay, with
    // the address records that stay (with the cache-flush bit) where no new
    // address is to be claimed: sent at once and, as any announcement, once
    // more a second later. The goodbyes carry no cache-flush bit: on a
    // network the host has just come to, another host's records of the same
    // name must not be flushed with ours.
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
// - A link that went down between the readings (`went_down`, as the
//   system's notices told; it may be up again with the same addresses)
//   counts as a new link: it may lead to another network now.
// - On a new link, on a link that stayed but where the service had no
//   address before, and on a link where it gives an address it did not give
//   before (a new lease, in the same subnet or not), the service probes its
//   names before announcing them there, whole. An address that came may
//   belong to another network, where another host holds the names.
// - On a link that stayed where the service is announced, an address it
//   gives no more, or one that no link has any more, gets a goodbye, with
//   the address records that stay where nothing is to be claimed; where it
//   gives none any more it says goodbye there.
// Nothing changes the service's names: only a conflict heard while probing
// renames it.
NetworkChange follow_network(std::span<const Link> before, std::span<const Link> now,
                             std::span<ServiceOnLinks> services, std::span<const unsigned> went_down = {});

// Whether a list of interface indexes holds the one given.
bool holds(const std::vector<unsigned>& links, unsigned index);

}  // namespace lumidock::mdns
