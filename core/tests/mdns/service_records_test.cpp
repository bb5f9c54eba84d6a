#include "mdns/service_records.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace lumidock::mdns {
namespace {

namespace ip = boost::asio::ip;

const TxtProperty properties[] = {{"v", "1"}, {"fp", std::string(43, 'F')}};

ServiceDescription describe(std::string_view instance, std::vector<ip::address> addresses = {ip::make_address("192.168.1.20")},
                            std::string_view host = "mervanto-mein-pc.local.") {
    auto s = describe_service("_mervanto._tcp.local.", instance, host, addresses, 8737, properties);
    EXPECT_TRUE(s) << (s ? "" : s.error().text);
    return *s;
}

Link link(unsigned index, std::initializer_list<std::pair<Ipv4Address, Ipv4Address>> addresses) {
    Link l;
    l.index = index;
    l.name = "eth" + std::to_string(index);
    for (const auto& [a, m] : addresses) l.addresses.push_back({a, m});
    return l;
}

const Link lan = link(2, {{{192, 168, 1, 20}, {255, 255, 255, 0}}});
const Link other_lan = link(3, {{{10, 0, 0, 5}, {255, 0, 0, 0}}});

DnsName text_name(std::string_view text) { return *parse_name_text(text); }

Question question(std::string_view name, std::uint16_t type, std::uint16_t qclass = class_in) {
    return Question{text_name(name), type, qclass, false};
}

// "TYPE name" for each record, to compare sets in one line.
std::vector<std::string> summary(const std::vector<ResourceRecord>& records) {
    std::vector<std::string> out;
    for (const auto& rr : records) {
        std::string type = rr.type == type_ptr    ? "PTR"
                           : rr.type == type_srv  ? "SRV"
                           : rr.type == type_txt  ? "TXT"
                           : rr.type == type_a    ? "A"
                           : rr.type == type_nsec ? "NSEC"
                                                  : std::to_string(rr.type);
        out.push_back(type + " " + name_to_text(rr.name));
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ServiceDescriptionTest, FormsTheEscapedFullNameAndTxtEntries) {
    const auto s = describe("Mein.PC");
    EXPECT_EQ(s.fullname(), "Mein\\.PC._mervanto._tcp.local.");
    EXPECT_EQ(s.instance.labels[0], "Mein.PC");
    EXPECT_EQ(s.txt, (std::vector<std::string>{"v=1", "fp=" + std::string(43, 'F')}));
    EXPECT_EQ(name_to_text(s.host), "mervanto-mein-pc.local.");
    EXPECT_FALSE(s.automatic_addresses);
}

TEST(ServiceDescriptionTest, ShortensLongNamesInsteadOfFailing) {
    // 31 x "ü" is 62 bytes; one more would cut a character in half.
    std::string name;
    for (int i = 0; i < 40; ++i) name += "\xC3\xBC";
    const auto s = describe(name, {ip::make_address("192.168.1.20")}, std::string(80, 'h') + ".local.");
    EXPECT_EQ(s.instance.labels[0], name.substr(0, 62));
    EXPECT_EQ(s.host.labels[0], std::string(63, 'h'));
}

TEST(ServiceDescriptionTest, RefusesWhatCannotBeAnnounced) {
    struct Case {
        const char* what;
        std::string type, instance, host;
        std::vector<ip::address> addresses;
        std::vector<TxtProperty> txt;
    };
    const std::vector<ip::address> v4{ip::make_address("192.168.1.20")};
    const std::vector<TxtProperty> ok{{"v", "1"}};
    const Case cases[] = {
        {"type without protocol", "_mervanto.local.", "PC", "pc.local.", v4, ok},
        {"type without underscore", "mervanto._tcp.local.", "PC", "pc.local.", v4, ok},
        {"type outside local", "_mervanto._tcp.example.", "PC", "pc.local.", v4, ok},
        {"empty instance", "_mervanto._tcp.local.", "", "pc.local.", v4, ok},
        {"host outside local", "_mervanto._tcp.local.", "PC", "pc.example.", v4, ok},
        {"host with empty label", "_mervanto._tcp.local.", "PC", "pc..local.", v4, ok},
        {"IPv6 address", "_mervanto._tcp.local.", "PC", "pc.local.", {ip::make_address("fe80::1")}, ok},
        {"TXT key with =", "_mervanto._tcp.local.", "PC", "pc.local.", v4, {{"a=b", "1"}}},
        {"empty TXT key", "_mervanto._tcp.local.", "PC", "pc.local.", v4, {{"", "1"}}},
        {"TXT entry over 255 bytes", "_mervanto._tcp.local.", "PC", "pc.local.", v4, {{"k", std::string(254, 'x')}}},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(describe_service(c.type, c.instance, c.host, c.addresses, 1, c.txt)) << c.what;
}

TEST(ServiceRecordsTest, AddressesPerLink) {
    auto s = describe("PC", {ip::make_address("192.168.1.20"), ip::make_address("10.0.0.5")});
    EXPECT_EQ(addresses_on_link(s, lan), (std::vector<Ipv4Address>{{192, 168, 1, 20}}));
    EXPECT_EQ(addresses_on_link(s, other_lan), (std::vector<Ipv4Address>{{10, 0, 0, 5}}));
    EXPECT_TRUE(addresses_on_link(s, link(4, {{{172, 16, 0, 1}, {255, 255, 0, 0}}})).empty());

    use_automatic_addresses(s);
    const Link link_local = link(5, {{{169, 254, 7, 1}, {255, 255, 0, 0}}, {{169, 254, 7, 2}, {255, 255, 0, 0}}});
    EXPECT_EQ(addresses_on_link(s, link_local), (std::vector<Ipv4Address>{{169, 254, 7, 1}, {169, 254, 7, 2}}));
}

TEST(ServiceRecordsTest, AnnouncementHoldsEveryRecordWithItsCacheFlushBit) {
    const auto s = describe("Mein.PC");
    const auto records = announcement_records(s, lan);
    EXPECT_EQ(summary(records), (std::vector<std::string>{
                                    "A mervanto-mein-pc.local.",
                                    "PTR _mervanto._tcp.local.",
                                    "PTR _services._dns-sd._udp.local.",
                                    "SRV Mein\\.PC._mervanto._tcp.local.",
                                    "TXT Mein\\.PC._mervanto._tcp.local.",
                                }));
    for (const auto& rr : records) {
        EXPECT_EQ(rr.cache_flush, rr.type != type_ptr) << rr.type;
        EXPECT_GT(rr.ttl, 0u);
        if (rr.type == type_srv) {
            const auto& srv = std::get<SrvData>(rr.data);
            EXPECT_EQ(srv.port, 8737);
            EXPECT_EQ(name_to_text(srv.target), "mervanto-mein-pc.local.");
        }
    }
    EXPECT_TRUE(announcement_records(s, other_lan).empty());
}

TEST(ServiceRecordsTest, GoodbyeKeepsWhatStayingServicesStillNeed) {
    const auto leaving = describe("One");
    const auto staying = describe("Two");  // same host and type
    for (const auto& rr : goodbye_records(leaving, {}, lan)) EXPECT_EQ(rr.ttl, 0u);
    EXPECT_EQ(goodbye_records(leaving, {}, lan).size(), 5u);
    EXPECT_EQ(summary(goodbye_records(leaving, std::span(&staying, 1), lan)),
              (std::vector<std::string>{"PTR _mervanto._tcp.local.", "SRV One._mervanto._tcp.local.",
                                        "TXT One._mervanto._tcp.local."}));
}

TEST(ServiceRecordsTest, AnswersEachKindOfQuestion) {
    const auto s = describe("Mein.PC");
    const std::string instance = "Mein\\.PC._mervanto._tcp.local.";
    const std::string host = "mervanto-mein-pc.local.";
    struct Case {
        const char* what;
        Question q;
        std::vector<std::string> answers;
        std::vector<std::string> additionals;
    };
    const Case cases[] = {
        {"browse", question("_mervanto._tcp.local.", type_ptr), {"PTR _mervanto._tcp.local."},
         {"A " + host, "NSEC " + host, "SRV " + instance, "TXT " + instance}},
        {"browse, other case", question("_MERVANTO._TCP.LOCAL.", type_ptr), {"PTR _mervanto._tcp.local."},
         {"A " + host, "NSEC " + host, "SRV " + instance, "TXT " + instance}},
        {"enumerate types", question("_services._dns-sd._udp.local.", type_ptr), {"PTR _services._dns-sd._udp.local."}, {}},
        {"resolve SRV", question(instance, type_srv), {"SRV " + instance}, {"A " + host, "NSEC " + host}},
        {"resolve TXT", question(instance, type_txt), {"TXT " + instance}, {}},
        {"ANY on the instance", question(instance, type_any), {"SRV " + instance, "TXT " + instance}, {"A " + host, "NSEC " + host}},
        {"missing type on the instance", question(instance, type_a), {"NSEC " + instance}, {}},
        {"address", question(host, type_a), {"A " + host}, {"NSEC " + host}},
        {"IPv6 address", question(host, type_aaaa), {"NSEC " + host}, {}},
        {"class ANY", question(host, type_a, class_any), {"A " + host}, {"NSEC " + host}},
        {"other class", question(host, type_a, 3), {}, {}},
        {"other service", question("_http._tcp.local.", type_ptr), {}, {}},
        {"instance label without the escape", question("Mein.PC._mervanto._tcp.local.", type_srv), {}, {}},
    };
    for (const auto& c : cases) {
        const auto a = answer_questions(std::span(&c.q, 1), {}, std::span(&s, 1), lan);
        EXPECT_EQ(summary(a.answers), c.answers) << c.what;
        EXPECT_EQ(summary(a.additionals), c.additionals) << c.what;
    }
    const Question browse = question("_mervanto._tcp.local.", type_ptr);
    EXPECT_TRUE(answer_questions(std::span(&browse, 1), {}, std::span(&s, 1), other_lan).empty());
}

TEST(ServiceRecordsTest, KnownAnswersWithHalfTheirLifetimeAreLeftOut) {
    const auto s = describe("PC");
    const Question browse = question("_mervanto._tcp.local.", type_ptr);
    const auto full = answer_questions(std::span(&browse, 1), {}, std::span(&s, 1), lan);
    ASSERT_EQ(full.answers.size(), 1u);
    const ResourceRecord ptr = full.answers[0];
    struct Case {
        const char* what;
        std::uint32_t ttl;
        std::string target;
        bool suppressed;
    };
    const Case cases[] = {
        {"full lifetime", other_record_ttl, "PC._mervanto._tcp.local.", true},
        {"exactly half", other_record_ttl / 2, "PC._mervanto._tcp.local.", true},
        {"less than half", other_record_ttl / 2 - 1, "PC._mervanto._tcp.local.", false},
        {"other case in the target", other_record_ttl, "pc._MERVANTO._tcp.local.", true},
        {"other instance", other_record_ttl, "Other._mervanto._tcp.local.", false},
    };
    for (const auto& c : cases) {
        ResourceRecord known = ptr;
        known.ttl = c.ttl;
        known.data = PtrData{text_name(c.target)};
        const auto a = answer_questions(std::span(&browse, 1), std::span(&known, 1), std::span(&s, 1), lan);
        EXPECT_EQ(a.answers.empty(), c.suppressed) << c.what;
        EXPECT_EQ(a.additionals.size(), full.additionals.size()) << c.what;
    }
}

}  // namespace
}  // namespace lumidock::mdns
