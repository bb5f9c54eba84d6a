#include "mdns/announcement.h"

#include <gtest/gtest.h>

namespace lumidock::mdns {
namespace {

namespace ip = boost::asio::ip;

TEST(MdnsHostLabel, MapsTheServerNameToOneDnsLabel) {
    struct Case {
        std::string server_name;
        std::string label;
    };
    const Case cases[] = {
        {"B\xC3\xBCro-PC 2", "mervanto-b-ro-pc-2"},
        {"Mein.PC", "mervanto-mein-pc"},
        {"ABC", "mervanto-abc"},
        {"pc_1--2", "mervanto-pc-1-2"},
        {"---a---b---", "mervanto-a-b"},
        {"  - -  ", "mervanto"},
        {"\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1", "mervanto"},  // Greek letters only
        {"", "mervanto"},
        {"\xF0\x9F\x93\xB7" "cam", "mervanto-cam"},  // one character, one dash
        {"a\xC3\xA9" "b", "mervanto-a-b"},
    };
    for (const auto& c : cases) EXPECT_EQ(mdns_host_label(c.server_name), c.label) << c.server_name;
}

TEST(MdnsHostLabel, AppliesNoLengthLimit) {
    EXPECT_EQ(mdns_host_label(std::string(100, 'x')), "mervanto-" + std::string(100, 'x'));
}

TEST(LanAddress, KeepsOnlyRoutableIpv4) {
    struct Case {
        std::string address;
        bool kept;
    };
    const Case cases[] = {
        {"192.168.1.20", true}, {"10.0.0.1", true},     {"169.253.255.255", true}, {"169.255.0.1", true},
        {"127.0.0.1", false},   {"127.255.255.254", false}, {"169.254.0.1", false}, {"169.254.255.255", false},
        {"::1", false},         {"fe80::1", false},     {"2001:db8::1", false},    {"::ffff:192.168.1.20", false},
    };
    for (const auto& c : cases) {
        const auto a = ip::make_address(c.address);
        const auto kept = lan_address(a);
        EXPECT_EQ(kept.has_value(), c.kept) << c.address;
        if (kept) {
            EXPECT_EQ(*kept, a);
        }
    }
}

platform::Ipv4InterfaceAddress interface(std::string name, std::array<std::uint8_t, 4> address) {
    platform::Ipv4InterfaceAddress i;
    i.interface_name = std::move(name);
    i.address = address;
    i.up = true;
    return i;
}

TEST(LocalAddresses, SortsByOctetsAndListsEachOnce) {
    const std::vector<platform::Ipv4InterfaceAddress> interfaces{
        interface("eth0", {192, 168, 1, 20}), interface("lo", {127, 0, 0, 1}),
        interface("eth1", {10, 0, 0, 5}),     interface("eth2", {192, 168, 1, 3}),
        interface("wlan0", {169, 254, 3, 4}), interface("br0", {192, 168, 1, 20}),
    };
    std::vector<std::string> texts;
    for (const auto& a : local_addresses(interfaces)) texts.push_back(a.to_string());
    EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.5", "192.168.1.3", "192.168.1.20"}));
}

TEST(LocalAddresses, LoopbackAndLinkLocalOnlyGiveAnEmptyList) {
    EXPECT_TRUE(local_addresses({interface("lo", {127, 0, 0, 1}), interface("eth0", {169, 254, 9, 9})}).empty());
    EXPECT_TRUE(local_addresses(std::vector<platform::Ipv4InterfaceAddress>{}).empty());
}

TEST(MdnsAnnouncementTest, ServerNameBecomesInstanceAndHost) {
    const TxtProperty txt[] = {{"v", "1"}};
    const std::vector<ip::address> none;
    auto s = describe_service(service_type, "B\xC3\xBCro-PC 2", mdns_host_label("B\xC3\xBCro-PC 2") + ".local.", none,
                              8737, txt);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->fullname(), "B\xC3\xBCro-PC 2._mervanto._tcp.local.");
    EXPECT_EQ(name_to_text(s->host), "mervanto-b-ro-pc-2.local.");
}

}  // namespace
}  // namespace lumidock::mdns
