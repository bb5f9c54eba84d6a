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
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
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
        if (!a.up || !a.multicast || a.interface_index == 0) continue;
        auto& link = by_index[a.interface_index];
        link.index = a.interface_index;
        link.name = a.interface_name;
        link.addresses.push_back({a.address, a.netmask});
    }
    std::vector<Link> out;
    for (auto& [index, link] : by_index) out.push_back(std::move(link));
    return out;
}

}  // namespace

struct Responder::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::ip::udp::socket socket{io};
    std::vector<Link> links;

    std::vector<ServiceDescription> services;
    std::map<std::string, std::unique_ptr<asio::steady_timer>> announce_timers;  // by full name

    // A multicast answer waiting out its delay, one per link, so that the
    // answers to several queries go out together.
    struct Pending {
        std::unique_ptr<asio::steady_timer> timer;
        Answers answers;
        bool armed = false;
        Clock::time_point deadline;
    };
    std::map<unsigned, Pending> pending;
    std::map<std::pair<unsigned, std::string>, Clock::time_point> last_multicast;

    std::mutex mutex;
    bool accepting = true;  // guarded by mutex: nothing is posted after the shut-down

    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(max_message_size + 1);
    std::minstd_rand random{std::random_device{}()};

    platform::SocketHandle handle() { return static_cast<platform::SocketHandle>(socket.native_handle()); }

    const Link* link_by_index(unsigned index) const {
        for (const auto& l : links)
            if (l.index == index) return &l;
        return nullptr;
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
            return;
        }
        if (message->opcode() != 0 || message->rcode() != 0) return;
        // Known answers also cover what is still pending from an earlier
        // packet of the same query (a truncated query goes on in more packets).
        suppress_known_answers(p.answers.answers, message->answers);
        suppress_known_answers(p.answers.additionals, message->answers);
        if (message->questions.empty()) return;

        Answers answers = answer_questions(message->questions, message->answers, services, *link);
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
        const bool all_unique = std::none_of(answers.answers.begin(), answers.answers.end(),
                                             [](const ResourceRecord& rr) { return !rr.cache_flush; });
        if (all_unique && !message->is_truncated()) {
            send_multicast(*link, std::move(answers));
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
            if (const Link* l = link_by_index(index)) send_multicast(*l, std::move(due));
        });
    }

    void send_multicast(const Link& link, Answers answers) {
        // A record goes out on a link at most once a second.
        const auto recent = [&](const ResourceRecord& rr) { return multicast_within(link, rr, 1s); };
        std::erase_if(answers.answers, recent);
        std::erase_if(answers.additionals, recent);
        if (answers.answers.empty()) return;
        DnsMessage reply;
        reply.flags = flag_response | flag_authoritative;
        reply.answers = std::move(answers.answers);
        reply.additionals = std::move(answers.additionals);
        send(reply, mdns_group, mdns_port, link, true);
    }

    void send(const DnsMessage& message, const Ipv4Address& to, std::uint16_t port, const Link& link,
              bool multicast) {
        auto bytes = encode_message(message);
        if (!bytes) {
            log::debug("mDNS message not encodable", {{"error", bytes.error()}});
            return;
        }
        if (auto ec = platform::send_datagram(handle(), *bytes, to, port, link.index)) {
            log::debug("mDNS send failed",
                       {{"to", text_of(to)}, {"interface", link.name}, {"error", ec.message()}});
            return;
        }
        if (!multicast) return;
        const auto now = Clock::now();
        for (const auto* section : {&message.answers, &message.additionals})
            for (const auto& rr : *section)
                if (rr.ttl != 0) last_multicast[{link.index, record_key(rr)}] = now;
    }

    void announce(const ServiceDescription& service) {
        for (const auto& link : links) {
            DnsMessage m;
            m.flags = flag_response | flag_authoritative;
            m.answers = announcement_records(service, link);
            if (!m.answers.empty()) send(m, mdns_group, mdns_port, link, true);
        }
    }

    void announce_again(const std::string& fullname, int sent, std::chrono::seconds interval) {
        auto it = announce_timers.find(fullname);
        if (it == announce_timers.end()) return;
        it->second->expires_after(interval);
        it->second->async_wait([this, fullname, sent, interval](const boost::system::error_code& ec) {
            if (ec) return;
            auto s = std::find_if(services.begin(), services.end(),
                                  [&](const ServiceDescription& d) { return d.fullname() == fullname; });
            if (s == services.end()) return;
            announce(*s);
            if (sent + 1 < announcement_count) announce_again(fullname, sent + 1, interval * 2);
        });
    }

    // ---- registry --------------------------------------------------------

    UnregisterOutcome add(const ServiceDescription& service) {
        for (const auto& s : services)
            if (same_name(s.instance, service.instance))
                return fail("service already registered: " + service.fullname());
        services.push_back(service);
        announce_timers[service.fullname()] = std::make_unique<asio::steady_timer>(io);
        announce(service);
        announce_again(service.fullname(), 1, 1s);
        log::debug("mDNS service registered", {{"fullname", log::quoted(std::string_view(service.fullname()))}});
        return {};
    }

    UnregisterOutcome remove(std::string_view fullname) {
        auto wanted = parse_name_text(fullname);
        auto it = std::find_if(services.begin(), services.end(), [&](const ServiceDescription& s) {
            return wanted && same_name(s.instance, *wanted);
        });
        if (it == services.end()) return fail("service not registered: " + std::string(fullname));
        const ServiceDescription leaving = std::move(*it);
        services.erase(it);
        announce_timers.erase(leaving.fullname());  // cancels the pending announcement
        for (const auto& link : links) {
            DnsMessage m;
            m.flags = flag_response | flag_authoritative;
            m.answers = goodbye_records(leaving, services, link);
            if (m.answers.empty()) continue;
            // Nothing of the service may follow its goodbye from the queue.
            auto& p = pending[link.index];
            const auto gone = [&](const ResourceRecord& rr) {
                return std::any_of(m.answers.begin(), m.answers.end(),
                                   [&](const ResourceRecord& g) { return same_record(g, rr); });
            };
            std::erase_if(p.answers.answers, gone);
            std::erase_if(p.answers.additionals, gone);
            send(m, mdns_group, mdns_port, link, true);
        }
        log::debug("mDNS service unregistered", {{"fullname", log::quoted(std::string_view(leaving.fullname()))}});
        return {};
    }

    void stop() {
        while (!services.empty()) remove(services.front().fullname());
        announce_timers.clear();
        pending.clear();
        boost::system::error_code ignored;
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

    for (auto& link : multicast_links()) {
        if (auto e = platform::join_ipv4_group(impl->handle(), mdns_group, link.index)) {
            log::debug("mDNS group not joined", {{"interface", link.name}, {"error", e.message()}});
            continue;
        }
        impl->links.push_back(std::move(link));
    }
    if (impl->links.empty()) return fail("no IPv4 interface could join the mDNS group");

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

std::expected<void, MdnsError> Responder::register_service(const ServiceDescription& service) {
    std::future<UnregisterOutcome> outcome;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->accepting) return fail("mDNS responder shut down");
        auto promise = std::make_shared<std::promise<UnregisterOutcome>>();
        outcome = promise->get_future();
        asio::post(impl_->io, [impl = impl_.get(), promise, service] { promise->set_value(impl->add(service)); });
    }
    return outcome.get();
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
