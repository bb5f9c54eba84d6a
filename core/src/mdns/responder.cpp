#include "mdns/responder.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <random>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/unicast.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "mdns/network_change.h"
#include "mdns/probing.h"
#include "platform/interface_watch.h"
#include "platform/multicast_socket.h"
#include "platform/system_info.h"

namespace lumidock::mdns {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t mdns_port = 5353;
constexpr Ipv4Address mdns_group{224, 0, 0, 251};
// Legacy queriers cache what they get like ordinary DNS answers, so they are
// given short lifetimes.
constexpr std::uint32_t legacy_ttl_cap = 10;
constexpr int announcement_count = 3;
// A probe is answered at once, and may repeat a record that went out a
// moment ago: the prober must hear the defence within its 250 ms.
constexpr Clock::duration probe_answer_spacing = 250ms;
// The system reports one change of the network as several notices (a link
// goes up, then its addresses come), spread over a few milliseconds; they
// are gathered for this long from the first, then the interfaces are read.
constexpr Clock::duration settle_time = 250ms;
constexpr Clock::duration update_repeat_after = 1s;

std::unexpected<MdnsError> fail(std::string text) { return std::unexpected(MdnsError{std::move(text)}); }

std::string text_of(const Ipv4Address& a) { return asio::ip::address_v4(a).to_string(); }

DnsName lowered(DnsName name) {
    for (auto& label : name.labels)
        for (auto& c : label)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// A record's identity as a map key: its wire form with names case folded and
// lifetime and cache-flush bit cleared.
std::string record_key(const ResourceRecord& rr) {
    ResourceRecord copy = rr;
    copy.name = lowered(copy.name);
    copy.ttl = 0;
    copy.cache_flush = false;
    if (auto* ptr = std::get_if<PtrData>(&copy.data)) ptr->target = lowered(ptr->target);
    if (auto* srv = std::get_if<SrvData>(&copy.data)) srv->target = lowered(srv->target);
    if (auto* nsec = std::get_if<NsecData>(&copy.data)) nsec->next = lowered(nsec->next);
    DnsMessage m;
    m.answers.push_back(std::move(copy));
    auto bytes = encode_message(m);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

bool on_link(const Ipv4Address& source, const Link& link) {
    return std::any_of(link.addresses.begin(), link.addresses.end(), [&](const LinkAddress& la) {
        for (std::size_t i = 0; i < 4; ++i)
            if ((source[i] & la.netmask[i]) != (la.address[i] & la.netmask[i])) return false;
        return true;
    });
}

void merge(std::vector<ResourceRecord>& into, const std::vector<ResourceRecord>& records) {
    for (const auto& rr : records)
        if (std::none_of(into.begin(), into.end(), [&](const ResourceRecord& r) { return same_record(r, rr); }))
            into.push_back(rr);
}

std::vector<Link> multicast_links() {
    std::map<unsigned, Link> by_index;
    for (const auto& a : platform::ipv4_interface_addresses()) {
        // A link without carrier counts as gone: a cable plugged in again
        // may lead to another network, so the names are probed anew there.
        if (!a.up || !a.running || !a.multicast || a.interface_index == 0) continue;
        auto& link = by_index[a.interface_index];
        link.index = a.interface_index;
        link.name = a.interface_name;
        link.addresses.push_back({a.address, a.netmask});
    }
    std::vector<Link> out;
    for (auto& [index, link] : by_index) out.push_back(std::move(link));
    return out;
}

using RegisterOutcome = std::expected<Registration, MdnsError>;

void add_links(std::vector<unsigned>& into, const std::vector<unsigned>& links) {
    for (const unsigned l : links)
        if (!holds(into, l)) into.push_back(l);
}

}  // namespace

struct Responder::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::ip::udp::socket socket{io};
    // The links as the system has them now, as far as its notices told:
    // what is answered and sent from. An address or a link reported gone is
    // gone from here at once, without waiting for the next reading.
    std::vector<Link> links;
    // The links at the last reading of the interfaces, which the next one
    // is compared with.
    std::vector<Link> reading;
    // Reported gone since that reading: no record gives these addresses, and
    // these links count as new at the next reading however short the drop.
    std::vector<Ipv4Address> gone_addresses;
    std::vector<unsigned> went_down;

    // Told of each change of the interfaces, when the system can.
    std::optional<asio::posix::stream_descriptor> interface_watch;
    asio::steady_timer settle{io};
    bool settling = false;
    // The last address updates, sent once more a second after the first time
    // unless the network changed again meanwhile.
    asio::steady_timer update_timer{io};
    std::vector<Outgoing> update_repeat;

    // A service from its registration to its goodbye.
    struct Registered {
        Registered(ServiceDescription described, NameClaim first_claim, asio::io_context& io, ServiceObserver observer)
            : key(described.fullname()),
              service(std::move(described)),
              instance_base(service.instance.labels.front()),
              host_base(service.host.labels.front()),
              claim(first_claim),
              probe_timer(io),
              announce_timer(io),
              observer(std::move(observer)) {}

        std::string key;              // the full name registered, renamed or not
        ServiceDescription service;   // with the names claimed now
        std::string instance_base;    // the names before any renaming
        std::string host_base;
        unsigned instance_number = 1;
        unsigned host_number = 1;
        NameClaim claim;
        // Links where the names held now went out: answered there, and given
        // a goodbye at the end.
        std::vector<unsigned> announced_links;
        // Links of the probe round under way; none while no round runs.
        std::vector<unsigned> probing_links;
        // Another host answered for the names after they were announced: not
        // answered anywhere until the probes settle it.
        bool in_doubt = false;
        bool waiting = false;     // told that it waits for a link
        std::string told_name;    // the full name last told as announced
        // A wake-up of an older wait is recognised by its generation and
        // ignored: a claim that starts over must not meet the old one's steps.
        asio::steady_timer probe_timer;
        unsigned probe_generation = 0;
        asio::steady_timer announce_timer;
        unsigned announce_generation = 0;
        std::vector<unsigned> announcing_links;  // where the repeated announcements go
        // The live records that went out on each link under the names held
        // now: what a goodbye withdraws when a name is given up.
        std::map<unsigned, std::vector<ResourceRecord>> aired;
        ServiceObserver observer;
    };
    std::vector<std::unique_ptr<Registered>> services;

    // A multicast answer waiting out its delay, one per link, so that the
    // answers to several queries go out together.
    struct Pending {
        std::unique_ptr<asio::steady_timer> timer;
        Answers answers;
        bool armed = false;
        Clock::time_point deadline;
    };
    std::map<unsigned, Pending> pending;
    // Records of an announcement that went out on the link less than a
    // second before, waiting until they may go again.
    struct Deferred {
        std::unique_ptr<asio::steady_timer> timer;
        std::vector<ResourceRecord> records;
        bool armed = false;
        Clock::time_point at;
    };
    std::map<unsigned, Deferred> deferred;
    std::map<std::pair<unsigned, std::string>, Clock::time_point> last_multicast;

    std::mutex mutex;
    bool accepting = true;  // guarded by mutex: nothing is posted after the shut-down
    std::map<std::string, std::string> announced_names;  // guarded by mutex: registered full name -> announced one

    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(max_message_size + 1);
    std::minstd_rand random{std::random_device{}()};

    platform::SocketHandle handle() { return static_cast<platform::SocketHandle>(socket.native_handle()); }

    const Link* link_by_index(unsigned index) const {
        for (const auto& l : links)
            if (l.index == index) return &l;
        return nullptr;
    }

    Registered* find(std::string_view key) {
        for (auto& r : services)
            if (r->key == key) return r.get();
        return nullptr;
    }

    // The services answered on a link: announced there and not in doubt.
    std::vector<ServiceDescription> answered_on(unsigned link) const {
        std::vector<ServiceDescription> out;
        for (const auto& r : services)
            if (!r->in_doubt && holds(r->announced_links, link)) out.push_back(r->service);
        return out;
    }

    // Links where a service gives an address: where it is claimed.
    std::vector<unsigned> links_for(const ServiceDescription& service) const {
        std::vector<unsigned> out;
        for (const auto& l : links)
            if (!addresses_on_link(service, l).empty()) out.push_back(l.index);
        return out;
    }

    // ---- receiving -------------------------------------------------------

    void receive() {
        socket.async_wait(asio::ip::udp::socket::wait_read, [this](const boost::system::error_code& ec) {
            if (ec) return;
            for (;;) {
                auto d = platform::receive_datagram(handle(), buffer);
                if (!d) {
                    if (d.error() != std::errc::operation_would_block)
                        log::debug("mDNS receive failed", {{"error", d.error().message()}});
                    break;
                }
                if (d->truncated) continue;
                handle_packet(std::span(buffer.data(), d->size), *d);
            }
            receive();
        });
    }

    void handle_packet(std::span<const std::uint8_t> packet, const platform::ReceivedDatagram& from) {
        const Link* link = link_by_index(from.interface_index);
        if (link == nullptr) return;
        auto message = parse_message(packet);
        if (!message) {
            log::debug("mDNS packet ignored", {{"from", text_of(from.source)}, {"error", message.error()}});
            return;
        }
        auto& p = pending[link->index];
        if (message->is_response()) {
            // Another responder has just multicast what we were about to.
            std::vector<ResourceRecord> heard = message->answers;
            merge(heard, message->additionals);
            suppress_known_answers(p.answers.answers, heard);
            suppress_known_answers(p.answers.additionals, heard);
            // Only a multicast DNS responder speaks for the names of the link;
            // a one-shot answer to some querier claims nothing.
            if (from.source_port != mdns_port) return;
            for (auto& r : services) {
                const bool probing_here = holds(r->probing_links, link->index);
                // Until the claim's first probe went out here, a response may
                // be a stale one of an earlier claim, still in flight.
                if (probing_here && !r->claim.hears_conflicts_on(link->index)) continue;
                const auto stage = probing_here ? ClaimStage::Probing : ClaimStage::Announced;
                // Compared with the last reading: our own packets, looped
                // back, may carry an address that went a moment ago.
                if (const auto disputed = disputed_names(r->service, reading, heard, stage); disputed.any())
                    name_disputed(*r, disputed, from.source, link->index);
            }
            return;
        }
        if (message->opcode() != 0 || message->rcode() != 0) return;
        const bool probe = !message->authorities.empty();
        if (probe) {
            for (auto& r : services) {
                if (!holds(r->probing_links, link->index) ||
                    !lost_tiebreaks(r->service, *link, message->authorities).any())
                    continue;
                log::debug("mDNS simultaneous probe lost",
                           {{"fullname", log::quoted(std::string_view(r->service.fullname()))},
                            {"from", text_of(from.source)}});
                r->claim.lost_tiebreak(Clock::now());
                probe_later(*r);
            }
        }
        // Known answers also cover what is still pending from an earlier
        // packet of the same query (a truncated query goes on in more packets).
        suppress_known_answers(p.answers.answers, message->answers);
        suppress_known_answers(p.answers.additionals, message->answers);
        if (message->questions.empty()) return;

        Answers answers = answer_questions(message->questions, message->answers, answered_on(link->index), *link);
        if (answers.answers.empty()) return;
        log::debug("mDNS query answered", {{"from", text_of(from.source)},
                                           {"interface", link->name},
                                           {"answers", std::to_string(answers.answers.size())}});

        if (from.source_port != mdns_port) {
            answer_legacy(*message, std::move(answers), from, *link);
            return;
        }
        const bool unicast_asked = std::all_of(message->questions.begin(), message->questions.end(),
                                               [](const Question& q) { return q.unicast_response; });
        // A unicast answer is only for records the link has heard lately;
        // otherwise everyone's caches profit from a multicast one.
        if (unicast_asked && on_link(from.source, *link) &&
            std::all_of(answers.answers.begin(), answers.answers.end(),
                        [&](const ResourceRecord& rr) { return multicast_within(*link, rr, std::chrono::seconds(rr.ttl) / 4); })) {
            DnsMessage reply;
            reply.flags = flag_response | flag_authoritative;
            reply.answers = std::move(answers.answers);
            reply.additionals = std::move(answers.additionals);
            send(reply, from.source, from.source_port, *link, false);
            return;
        }
        // A record multicast within the last second may not be multicast
        // again; a querier that asks for a unicast answer evidently missed it
        // (one started just after an address changed), and gets it directly.
        if (unicast_asked && !probe && on_link(from.source, *link)) {
            DnsMessage direct;
            direct.flags = flag_response | flag_authoritative;
            for (auto it = answers.answers.begin(); it != answers.answers.end();) {
                if (multicast_within(*link, *it, 1s)) {
                    direct.answers.push_back(std::move(*it));
                    it = answers.answers.erase(it);
                } else {
                    ++it;
                }
            }
            if (!direct.answers.empty()) send(direct, from.source, from.source_port, *link, false);
            if (answers.answers.empty()) return;
        }
        const bool all_unique = std::none_of(answers.answers.begin(), answers.answers.end(),
                                             [](const ResourceRecord& rr) { return !rr.cache_flush; });
        if (all_unique && !message->is_truncated()) {
            send_multicast(*link, std::move(answers), probe ? probe_answer_spacing : Clock::duration(1s));
            return;
        }
        schedule(*link, answers, message->is_truncated());
    }

    void answer_legacy(const DnsMessage& query, Answers answers, const platform::ReceivedDatagram& from,
                       const Link& link) {
        if (!on_link(from.source, link)) return;
        DnsMessage reply;
        reply.id = query.id;
        reply.flags = flag_response | flag_authoritative;
        reply.questions = query.questions;
        for (auto& q : reply.questions) q.unicast_response = false;
        reply.answers = std::move(answers.answers);
        reply.additionals = std::move(answers.additionals);
        for (auto* section : {&reply.answers, &reply.additionals})
            for (auto& rr : *section) {
                rr.cache_flush = false;
                rr.ttl = std::min(rr.ttl, legacy_ttl_cap);
            }
        send(reply, from.source, from.source_port, link, false);
    }

    // ---- sending ---------------------------------------------------------

    bool multicast_within(const Link& link, const ResourceRecord& rr, Clock::duration span) {
        auto it = last_multicast.find({link.index, record_key(rr)});
        return it != last_multicast.end() && Clock::now() - it->second < span;
    }

    void schedule(const Link& link, const Answers& answers, bool truncated) {
        auto& p = pending[link.index];
        merge(p.answers.answers, answers.answers);
        merge(p.answers.additionals, answers.additionals);
        // Shared answers wait 20-120 ms so that several responders' answers
        // and several queries spread out; a truncated query 400-500 ms for the
        // rest of its known answers.
        const auto delay = truncated ? std::chrono::milliseconds(400 + random() % 101)
                                     : std::chrono::milliseconds(20 + random() % 101);
        const auto deadline = Clock::now() + delay;
        if (p.armed && !(truncated && p.deadline < deadline)) return;
        if (!p.timer) p.timer = std::make_unique<asio::steady_timer>(io);
        p.armed = true;
        p.deadline = deadline;
        p.timer->expires_at(deadline);
        const unsigned index = link.index;
        p.timer->async_wait([this, index](const boost::system::error_code& ec) {
            if (ec) return;
            auto& q = pending[index];
            q.armed = false;
            Answers due = std::move(q.answers);
            q.answers = {};
            if (const Link* l = link_by_index(index)) send_multicast(*l, std::move(due), 1s);
        });
    }

    // A record goes out on a link at most once a `spacing` (a second, but
    // for the defence against a probe).
    void send_multicast(const Link& link, Answers answers, Clock::duration spacing) {
        const auto recent = [&](const ResourceRecord& rr) { return multicast_within(link, rr, spacing); };
        std::erase_if(answers.answers, recent);
        std::erase_if(answers.additionals, recent);
        if (answers.answers.empty()) return;
        DnsMessage reply;
        reply.flags = flag_response | flag_authoritative;
        reply.answers = std::move(answers.answers);
        reply.additionals = std::move(answers.additionals);
        send(reply, mdns_group, mdns_port, link, true);
    }

    bool gone(const ResourceRecord& rr) const {
        const auto* a = std::get_if<AData>(&rr.data);
        return rr.ttl != 0 && a != nullptr &&
               std::find(gone_addresses.begin(), gone_addresses.end(), a->address) != gone_addresses.end();
    }

    // The address to send from on a link: one it has now, in the subnet of a
    // unicast destination where it has one there.
    std::optional<Ipv4Address> source_on(const Link& link, const Ipv4Address& to, bool multicast) const {
        if (link.addresses.empty()) return std::nullopt;
        if (!multicast)
            for (const auto& la : link.addresses) {
                Link one{link.index, link.name, {la}};
                if (on_link(to, one)) return la.address;
            }
        return link.addresses.front().address;
    }

    // Sends nothing that gives an address reported gone, and nothing on a
    // link without an address: the system would pick 0.0.0.0 or another
    // link's address as the source. The next reading tells what the link has.
    bool send(DnsMessage message, const Ipv4Address& to, std::uint16_t port, const Link& link, bool multicast) {
        const std::size_t answers_before = message.answers.size();
        for (auto* section : {&message.answers, &message.authorities, &message.additionals})
            std::erase_if(*section, [&](const ResourceRecord& rr) { return gone(rr); });
        if (answers_before != 0 && message.answers.empty()) return false;
        const Link* current = link_by_index(link.index);
        const auto source = current == nullptr ? std::nullopt : source_on(*current, to, multicast);
        if (!source) {
            log::debug("mDNS packet held back: the link has no address now", {{"interface", link.name}});
            return false;
        }
        auto bytes = encode_message(message);
        if (!bytes) {
            log::debug("mDNS message not encodable", {{"error", bytes.error()}});
            return false;
        }
        if (auto ec = platform::send_datagram(handle(), *bytes, to, port, link.index, *source)) {
            log::debug("mDNS send failed",
                       {{"to", text_of(to)}, {"interface", link.name}, {"error", ec.message()}});
            return false;
        }
        if (!multicast) return true;
        const auto now = Clock::now();
        for (const auto* section : {&message.answers, &message.additionals})
            for (const auto& rr : *section)
                if (rr.ttl != 0) last_multicast[{link.index, record_key(rr)}] = now;
        return true;
    }

    // An unsolicited announcement (not a defence against a probe) repeats no
    // live record multicast on the link less than a second ago: such a
    // record waits until its second is up.
    void announce(DnsMessage message, const Link& link) {
        const auto recent = [&](const ResourceRecord& rr) { return rr.ttl != 0 && multicast_within(link, rr, 1s); };
        std::vector<ResourceRecord> later;
        Clock::time_point due{};
        std::erase_if(message.answers, [&](const ResourceRecord& rr) {
            if (!recent(rr)) return false;
            due = std::max(due, last_multicast[{link.index, record_key(rr)}] + 1s);
            later.push_back(rr);
            return true;
        });
        std::erase_if(message.additionals, recent);
        if (!message.answers.empty()) send(std::move(message), mdns_group, mdns_port, link, true);
        if (!later.empty()) defer(link.index, later, due);
    }

    void defer(unsigned index, const std::vector<ResourceRecord>& records, Clock::time_point due) {
        auto& d = deferred[index];
        merge(d.records, records);
        if (d.armed && d.at >= due) return;
        if (!d.timer) d.timer = std::make_unique<asio::steady_timer>(io);
        d.armed = true;
        d.at = due;
        d.timer->expires_at(due);
        d.timer->async_wait([this, index](const boost::system::error_code& ec) {
            if (ec) return;
            auto& waiting = deferred[index];
            waiting.armed = false;
            DnsMessage m;
            m.flags = flag_response | flag_authoritative;
            m.answers = std::exchange(waiting.records, {});
            if (const Link* l = link_by_index(index)) announce(std::move(m), *l);
        });
    }

    void announce_on(Registered& r, const std::vector<unsigned>& on) {
        for (const unsigned index : on) {
            const Link* link = link_by_index(index);
            if (link == nullptr) continue;
            DnsMessage m;
            m.flags = flag_response | flag_authoritative;
            m.answers = announcement_records(r.service, *link);
            if (m.answers.empty()) continue;
            merge(r.aired[index], m.answers);
            announce(std::move(m), *link);
        }
    }

    // Nothing queued may repeat what a goodbye withdrew.
    void drop_queued(unsigned link, const std::vector<ResourceRecord>& withdrawn) {
        const auto gone = [&](const ResourceRecord& rr) {
            return std::any_of(withdrawn.begin(), withdrawn.end(),
                               [&](const ResourceRecord& g) { return g.ttl == 0 && same_record(g, rr); });
        };
        if (auto waiting = deferred.find(link); waiting != deferred.end()) std::erase_if(waiting->second.records, gone);
        auto found = pending.find(link);
        if (found == pending.end()) return;
        std::erase_if(found->second.answers.answers, gone);
        std::erase_if(found->second.answers.additionals, gone);
    }

    // ---- claiming names ----------------------------------------------------

    Clock::duration probe_delay() {
        return std::chrono::milliseconds(random() % (static_cast<unsigned>(max_probe_delay.count()) + 1));
    }

    template <class Then>
    void wake_at(Registered& r, asio::steady_timer Registered::*timer, unsigned Registered::*generation,
                 Clock::time_point at, Then then) {
        const unsigned current = ++(r.*generation);
        (r.*timer).expires_at(at);
        (r.*timer).async_wait([this, key = r.key, generation, current, then](const boost::system::error_code& ec) {
            if (ec) return;
            Registered* found = find(key);
            if (found == nullptr || found->*generation != current) return;
            then(*found);
        });
    }

    void probe_later(Registered& r) {
        wake_at(r, &Registered::probe_timer, &Registered::probe_generation, r.claim.deadline(),
                [this](Registered& s) { probe_step(s); });
    }

    void stop_probing(Registered& r) {
        ++r.probe_generation;
        r.probe_timer.cancel();
    }

    void stop_announcing(Registered& r) {
        ++r.announce_generation;
        r.announce_timer.cancel();
        r.announcing_links.clear();
    }

    // Probes from the start on the links of the round, after the usual random
    // delay; with none, the service waits for a link.
    void start_round(Registered& r) {
        if (r.probing_links.empty()) {
            stop_probing(r);
            wait_for_link(r);
            return;
        }
        r.waiting = false;
        r.claim.restart(Clock::now(), probe_delay());
        probe_later(r);
    }

    void wait_for_link(Registered& r) {
        if (r.waiting || !r.announced_links.empty() || !r.probing_links.empty()) return;
        r.waiting = true;
        log::debug("mDNS service waits for a link", {{"fullname", log::quoted(std::string_view(r.service.fullname()))}});
        if (r.observer.waiting) r.observer.waiting();
    }

    void probe_step(Registered& r) {
        if (r.probing_links.empty()) return;
        if (r.claim.advance(Clock::now()) == NameClaim::Step::Probe) {
            for (const unsigned index : r.probing_links) {
                const Link* link = link_by_index(index);
                if (link == nullptr) continue;
                const DnsMessage m = probe_message(r.service, *link);
                if (!m.questions.empty() && send(m, mdns_group, mdns_port, *link, false)) r.claim.probed(index);
            }
            probe_later(r);
            return;
        }
        std::vector<unsigned> claimed = std::exchange(r.probing_links, {});
        std::erase_if(claimed, [&](unsigned index) {
            const Link* link = link_by_index(index);
            return link == nullptr || addresses_on_link(r.service, *link).empty();
        });
        add_links(r.announced_links, claimed);
        r.in_doubt = false;
        announce_on(r, claimed);
        add_links(claimed, r.announcing_links);
        r.announcing_links = std::move(claimed);
        announce_again(r, 1, 1s);
        const std::string fullname = r.service.fullname();
        if (fullname != r.told_name && !r.announced_links.empty()) {
            r.told_name = fullname;
            {
                std::lock_guard lock(mutex);
                announced_names[r.key] = fullname;
            }
            log::debug("mDNS service announced", {{"fullname", log::quoted(std::string_view(fullname))}});
            if (r.observer.announced) r.observer.announced(fullname);
        }
        wait_for_link(r);
    }

    void announce_again(Registered& r, int sent, std::chrono::seconds interval) {
        if (sent >= announcement_count) {
            r.announcing_links.clear();
            return;
        }
        wake_at(r, &Registered::announce_timer, &Registered::announce_generation, Clock::now() + interval,
                [this, sent, interval](Registered& s) {
                    announce_on(s, s.announcing_links);
                    announce_again(s, sent + 1, interval * 2);
                });
    }

    // Another host answered for a name of ours. Where the name is being
    // probed it is theirs and we take the next one; a conflict after
    // announcing is first checked by probing the same names again, which the
    // other host answers if it still holds them.
    void name_disputed(Registered& r, ServiceNames disputed, const Ipv4Address& from, unsigned link) {
        stop_announcing(r);
        // Nothing of the service goes out from the queue while its names are
        // in doubt, nor after they are given up.
        const auto of_service = [&](const ResourceRecord& rr) { return of_service_names(r.service, rr); };
        for (auto& [index, queued] : pending) {
            std::erase_if(queued.answers.answers, of_service);
            std::erase_if(queued.answers.additionals, of_service);
        }
        for (auto& [index, waiting] : deferred) std::erase_if(waiting.records, of_service);
        if (holds(r.probing_links, link)) {
            // Nor does a repeat of an address update under a name given up.
            for (auto& o : update_repeat) std::erase_if(o.message.answers, of_service);
            rename(r, disputed);
        } else {
            log::info("mDNS name conflict; probing again",
                      {{"fullname", log::quoted(std::string_view(r.service.fullname()))},
                       {"host", log::quoted(std::string_view(name_to_text(r.service.host)))},
                       {"from", text_of(from)}});
            r.in_doubt = true;
        }
        r.probing_links = links_for(r.service);
        r.claim.conflict(Clock::now(), probe_delay());
        probe_later(r);
    }

    // A name given up is withdrawn wherever it went out.
    void withdraw_given_up(Registered& r, ServiceNames disputed) {
        for (const auto& [index, records] : r.aired) {
            const Link* link = link_by_index(index);
            if (link == nullptr) continue;
            DnsMessage m;
            m.flags = flag_response | flag_authoritative;
            m.answers = given_up_goodbyes(r.service, disputed, records);
            if (m.answers.empty()) continue;
            drop_queued(index, m.answers);
            send(std::move(m), mdns_group, mdns_port, *link, true);
        }
        r.aired.clear();
    }

    void rename(Registered& r, ServiceNames disputed) {
        withdraw_given_up(r, disputed);
        r.announced_links.clear();
        r.in_doubt = false;
        const auto tell = [&](NameChange change) {
            log::debug("mDNS name taken; renamed", {{"old", log::quoted(std::string_view(change.old_name))},
                                                    {"new", log::quoted(std::string_view(change.new_name))}});
            if (r.observer.renamed) r.observer.renamed(change);
        };
        if (disputed.instance) {
            std::string old_name = r.service.fullname();
            r.service.instance.labels.front() = numbered_instance_label(r.instance_base, ++r.instance_number);
            tell({NameChange::Kind::Instance, std::move(old_name), r.service.fullname()});
        }
        if (disputed.host) {
            std::string old_host = name_to_text(r.service.host);
            r.service.host.labels.front() = numbered_host_label(r.host_base, ++r.host_number);
            tell({NameChange::Kind::Host, std::move(old_host), name_to_text(r.service.host)});
        }
    }

    // ---- following the network ---------------------------------------------

    void watch_interfaces() {
        auto opened = platform::open_interface_watch();
        if (!opened) {
            log::warn("mDNS cannot follow changes of the network", {{"error", opened.error().message()}});
            return;
        }
        interface_watch.emplace(io, static_cast<int>(*opened));
        wait_for_notices();
    }

    void wait_for_notices() {
        interface_watch->async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
            if (ec || !interface_watch) return;
            std::vector<platform::InterfaceNotice> notices;
            auto changed = platform::read_interface_notices(interface_watch->native_handle(), notices);
            take_in(notices);
            if (!changed) {
                log::warn("mDNS cannot follow changes of the network", {{"error", changed.error().message()}});
                boost::system::error_code ignored;
                interface_watch->close(ignored);
                return;
            }
            if (*changed && !settling) {
                settling = true;
                settle.expires_after(settle_time);
                settle.async_wait([this](const boost::system::error_code& e) {
                    settling = false;
                    if (!e) follow_links();
                });
            }
            wait_for_notices();
        });
    }

    Link* current_link(unsigned index) {
        for (auto& l : links)
            if (l.index == index) return &l;
        return nullptr;
    }

    // What goes is gone at once for the answers and the source addresses;
    // what comes waits for the reading, and is claimed before it is told.
    void take_in(const std::vector<platform::InterfaceNotice>& notices) {
        using Kind = platform::InterfaceNotice::Kind;
        for (const auto& n : notices) {
            Link* link = current_link(n.interface_index);
            switch (n.kind) {
                case Kind::AddressRemoved:
                    if (link != nullptr)
                        std::erase_if(link->addresses, [&](const LinkAddress& la) { return la.address == n.address; });
                    if (std::find(gone_addresses.begin(), gone_addresses.end(), n.address) == gone_addresses.end())
                        gone_addresses.push_back(n.address);
                    break;
                case Kind::AddressAdded:
                    std::erase(gone_addresses, n.address);
                    break;
                case Kind::LinkDown:
                    if (link != nullptr) link->addresses.clear();
                    if (!holds(went_down, n.interface_index)) went_down.push_back(n.interface_index);
                    break;
                case Kind::LinkChanged:
                    break;
                case Kind::Lost:
                    // A drop of any link may be among the notices lost.
                    for (const auto& l : links)
                        if (!holds(went_down, l.index)) went_down.push_back(l.index);
                    break;
            }
        }
    }

    bool join(const Link& link) {
        if (auto e = platform::join_ipv4_group(handle(), mdns_group, link.index)) {
            log::debug("mDNS group not joined", {{"interface", link.name}, {"error", e.message()}});
            return false;
        }
        log::debug("mDNS group joined", {{"interface", link.name}});
        return true;
    }

    // Reads the interfaces and brings the links, the services and the caches
    // of the network to them.
    void follow_links() {
        std::vector<Link> now = multicast_links();
        std::erase_if(now, [&](const Link& l) {
            return (link_by_index(l.index) == nullptr || holds(went_down, l.index)) && !join(l);
        });
        std::vector<ServiceOnLinks> view;
        for (const auto& r : services) view.push_back({r->service, r->announced_links, r->probing_links});
        const NetworkChange change = follow_network(reading, now, view, went_down);

        for (const auto& l : change.left) {
            if (auto e = platform::leave_ipv4_group(handle(), mdns_group, l.index))
                log::debug("mDNS group not left", {{"interface", l.name}, {"error", e.message()}});
            else
                log::debug("mDNS group left", {{"interface", l.name}});
            pending.erase(l.index);
            deferred.erase(l.index);
            std::erase_if(last_multicast, [&](const auto& entry) { return entry.first.first == l.index; });
            for (auto& r : services) r->aired.erase(l.index);
        }
        links = now;
        reading = std::move(now);
        gone_addresses.clear();
        went_down.clear();

        for (const auto* outgoing : {&change.goodbyes, &change.address_updates})
            for (const auto& o : *outgoing) {
                const Link* link = link_by_index(o.link);
                if (link == nullptr) continue;
                drop_queued(o.link, o.message.answers);
                for (auto& r : services) {
                    auto found = r->aired.find(o.link);
                    if (found == r->aired.end()) continue;
                    std::erase_if(found->second, [&](const ResourceRecord& rr) {
                        return std::any_of(o.message.answers.begin(), o.message.answers.end(),
                                           [&](const ResourceRecord& g) { return g.ttl == 0 && same_record(g, rr); });
                    });
                }
                log::debug("mDNS link told of changed addresses",
                           {{"interface", link->name}, {"records", std::to_string(o.message.answers.size())}});
                announce(o.message, *link);
            }
        // A repeat of an older change would now tell what is no longer so.
        update_timer.cancel();
        update_repeat.clear();
        if (!change.address_updates.empty()) {
            update_repeat = change.address_updates;
            update_timer.expires_after(update_repeat_after);
            update_timer.async_wait([this](const boost::system::error_code& ec) {
                if (ec) return;
                for (auto& o : std::exchange(update_repeat, {}))
                    if (const Link* link = link_by_index(o.link)) announce(std::move(o.message), *link);
            });
        }

        for (std::size_t i = 0; i < services.size(); ++i) {
            Registered& r = *services[i];
            const std::vector<unsigned> probing_before = r.probing_links;
            r.service = std::move(view[i].service);
            r.announced_links = std::move(view[i].announced);
            r.probing_links = std::move(view[i].probing);
            std::erase_if(r.announcing_links, [&](unsigned index) { return !holds(r.announced_links, index); });
            if (view[i].probe_again || (r.probing_links.empty() && !probing_before.empty()))
                start_round(r);
            else
                wait_for_link(r);
        }
        for (auto& r : services) withdraw_stale_addresses(*r);
    }

    // An address that went out on a link and that the service gives there no
    // more, where no address update told it (the link is being claimed
    // again): a goodbye, so that no cache keeps it.
    void withdraw_stale_addresses(Registered& r) {
        for (auto& [index, records] : r.aired) {
            const Link* link = link_by_index(index);
            if (link == nullptr) continue;
            const auto given = addresses_on_link(r.service, *link);
            DnsMessage m;
            m.flags = flag_response | flag_authoritative;
            std::erase_if(records, [&](const ResourceRecord& rr) {
                const auto* a = std::get_if<AData>(&rr.data);
                if (a == nullptr || std::find(given.begin(), given.end(), a->address) != given.end()) return false;
                ResourceRecord goodbye = rr;
                goodbye.ttl = 0;
                goodbye.cache_flush = false;
                m.answers.push_back(std::move(goodbye));
                return true;
            });
            if (m.answers.empty()) continue;
            drop_queued(index, m.answers);
            send(std::move(m), mdns_group, mdns_port, *link, true);
        }
    }

    // ---- registry --------------------------------------------------------

    void add(const ServiceDescription& service, const std::shared_ptr<std::promise<RegisterOutcome>>& registering,
             ServiceObserver observer) {
        for (const auto& r : services)
            if (r->key == service.fullname() || same_name(r->service.instance, service.instance)) {
                registering->set_value(fail("service already registered: " + service.fullname()));
                return;
            }
        services.push_back(std::make_unique<Registered>(service, NameClaim(Clock::now(), probe_delay()), io,
                                                        std::move(observer)));
        Registered& r = *services.back();
        r.probing_links = links_for(r.service);
        log::debug("mDNS service registered", {{"fullname", log::quoted(std::string_view(service.fullname()))}});
        if (r.probing_links.empty()) {
            r.waiting = true;
            registering->set_value(Registration::WaitingForLink);
            return;
        }
        registering->set_value(Registration::Claiming);
        probe_later(r);
    }

    UnregisterOutcome remove(std::string_view fullname) {
        auto wanted = parse_name_text(fullname);
        auto it = std::find_if(services.begin(), services.end(), [&](const std::unique_ptr<Registered>& r) {
            return r->key == fullname || (wanted && same_name(r->service.instance, *wanted));
        });
        if (it == services.end()) return fail("service not registered: " + std::string(fullname));
        const std::unique_ptr<Registered> leaving = std::move(*it);
        services.erase(it);
        {
            std::lock_guard lock(mutex);
            announced_names.erase(leaving->key);
        }
        // Names only probed have nothing to withdraw; a link being claimed
        // again after a change may still have them in its caches.
        std::vector<unsigned> withdraw_on = leaving->announced_links;
        for (const auto& [index, records] : leaving->aired)
            if (!records.empty()) add_links(withdraw_on, {index});
        for (const unsigned index : withdraw_on) {
            const Link* link = link_by_index(index);
            if (link == nullptr) continue;
            DnsMessage m;
            m.flags = flag_response | flag_authoritative;
            m.answers = goodbye_records(leaving->service, answered_on(index), *link);
            if (m.answers.empty()) continue;
            // Nothing of the service may follow its goodbye from the queue.
            drop_queued(index, m.answers);
            send(std::move(m), mdns_group, mdns_port, *link, true);
        }
        log::debug("mDNS service unregistered", {{"fullname", log::quoted(std::string_view(leaving->service.fullname()))}});
        return {};
    }

    void stop() {
        while (!services.empty()) remove(services.front()->key);
        pending.clear();
        deferred.clear();
        boost::system::error_code ignored;
        if (interface_watch) interface_watch->close(ignored);
        settle.cancel();
        update_timer.cancel();
        socket.close(ignored);
        work.reset();
    }
};

std::expected<std::unique_ptr<Responder>, MdnsError> Responder::start() {
    auto impl = std::make_shared<Impl>();
    boost::system::error_code ec;
    auto& socket = impl->socket;
    const auto check = [&](std::string_view what) -> std::expected<void, MdnsError> {
        if (ec) return fail(std::string(what) + ": " + ec.message());
        return {};
    };
    socket.open(asio::ip::udp::v4(), ec);
    if (auto r = check("could not open the mDNS socket"); !r) return std::unexpected(r.error());
    if (auto e = platform::keep_from_children(impl->handle())) ec = e;
    if (auto r = check("could not keep the mDNS socket from child processes"); !r) return std::unexpected(r.error());
    if (auto e = platform::share_port(impl->handle())) ec = e;
    if (auto r = check("could not share the mDNS port"); !r) return std::unexpected(r.error());
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), mdns_port), ec);
    if (auto r = check("could not bind the mDNS port"); !r) return std::unexpected(r.error());
    if (auto e = platform::report_arrival_interface(impl->handle())) ec = e;
    if (!ec) socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (!ec) socket.set_option(asio::ip::multicast::hops(255), ec);
    if (!ec) socket.set_option(asio::ip::unicast::hops(255), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (auto r = check("could not set up the mDNS socket"); !r) return std::unexpected(r.error());

    // Watched before the first reading, so that no change falls between the two.
    impl->watch_interfaces();
    impl->follow_links();
    if (impl->links.empty()) log::debug("mDNS responder has no link yet");

    impl->receive();
    std::unique_ptr<Responder> responder(new Responder());
    responder->impl_ = impl;
    try {
        responder->thread_ = std::thread([impl] { impl->io.run(); });
    } catch (const std::system_error& e) {
        return fail(std::string("could not start the mDNS thread: ") + e.what());
    }
    return responder;
}

Responder::~Responder() {
    shutdown();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

std::expected<Registration, MdnsError> Responder::register_service(const ServiceDescription& service,
                                                                   ServiceObserver observer) {
    std::future<RegisterOutcome> outcome;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->accepting) return fail("mDNS responder shut down");
        auto promise = std::make_shared<std::promise<RegisterOutcome>>();
        outcome = promise->get_future();
        asio::post(impl_->io, [impl = impl_.get(), promise, service, observer = std::move(observer)]() mutable {
            impl->add(service, promise, std::move(observer));
        });
    }
    // Only the check for a name registered already: the claim goes on.
    return outcome.get();
}

std::optional<std::string> Responder::announced_name(std::string_view fullname) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->announced_names.find(std::string(fullname));
    if (it == impl_->announced_names.end()) return std::nullopt;
    return it->second;
}

std::expected<std::future<UnregisterOutcome>, MdnsError> Responder::unregister(std::string_view fullname) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->accepting) return fail("mDNS responder shut down");
    auto promise = std::make_shared<std::promise<UnregisterOutcome>>();
    auto outcome = promise->get_future();
    asio::post(impl_->io, [impl = impl_.get(), promise, name = std::string(fullname)] {
        promise->set_value(impl->remove(name));
    });
    return outcome;
}

void Responder::shutdown() {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->accepting) return;
    impl_->accepting = false;
    asio::post(impl_->io, [impl = impl_.get()] { impl->stop(); });
}

}  // namespace lumidock::mdns
