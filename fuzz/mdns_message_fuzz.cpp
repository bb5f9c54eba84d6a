// Packets as they arrive from the network: the parser must refuse or accept
// every input without a fault, what it accepts must survive encoding and
// parsing again unchanged, and answering it or checking it for conflicting
// names must not fault either.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/ip/address.hpp>

#include "mdns/dns_message.h"
#include "mdns/probing.h"
#include "mdns/service_records.h"

using namespace lumidock::mdns;

namespace {

const ServiceDescription& service() {
    static const ServiceDescription s = [] {
        const TxtProperty txt[] = {{"v", "1"}, {"fp", "q3Jd0-x_Xb9vFkq2Yw7Zl1mN4oP5rS6tU8vW0yZaBcD"}};
        const boost::asio::ip::address addresses[] = {boost::asio::ip::make_address("192.168.1.20")};
        return *describe_service("_mervanto._tcp.local.", "Mein.PC", "mervanto-mein-pc.local.", addresses, 8737, txt);
    }();
    return s;
}

const Link lan{2, "eth0", {{{192, 168, 1, 20}, {255, 255, 255, 0}}}};

void check_same(const std::vector<ResourceRecord>& a, const std::vector<ResourceRecord>& b) {
    if (a.size() != b.size()) __builtin_trap();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_record(a[i], b[i]) || a[i].ttl != b[i].ttl || a[i].cache_flush != b[i].cache_flush)
            __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = parse_message(std::span(data, size));
    if (!message) return 0;

    if (auto wire = encode_message(*message)) {
        auto again = parse_message(*wire);
        if (!again || again->questions.size() != message->questions.size()) __builtin_trap();
        check_same(message->answers, again->answers);
        check_same(message->authorities, again->authorities);
        check_same(message->additionals, again->additionals);
    }

    // What the responder asks of every packet while it claims its names.
    (void)disputed_names(service(), std::span(&lan, 1), message->answers, ClaimStage::Probing);
    (void)disputed_names(service(), std::span(&lan, 1), message->answers, ClaimStage::Announced);
    (void)lost_tiebreaks(service(), lan, message->authorities);
    const auto answers = answer_questions(message->questions, message->answers, std::span(&service(), 1), lan);
    DnsMessage reply;
    reply.answers = answers.answers;
    reply.additionals = answers.additionals;
    if (!encode_message(reply)) __builtin_trap();  // our own answers always encode
    return 0;
}
