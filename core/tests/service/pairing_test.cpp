#include "service/pairing.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <qrcodegen/qrcodegen.hpp>

#include <atomic>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "base/text.h"
#include "run_command.h"
#include "service/hint_watch.h"
#include "temp_folder.h"

namespace lumidock {
namespace {

using namespace std::chrono_literals;
using platform::Ipv4InterfaceAddress;

constexpr std::string_view kFingerprint = "q2CzI1H3Qb5Yc8u3uI3x3K1lH0oQkM3pR2dV0wZ9yJ4";

InterfaceAddressSource fixed_addresses(std::vector<std::array<std::uint8_t, 4>> addresses) {
    return [addresses] {
        std::vector<Ipv4InterfaceAddress> result;
        for (const auto& a : addresses) {
            Ipv4InterfaceAddress entry;
            entry.interface_name = "eth0";
            entry.address = a;
            result.push_back(entry);
        }
        return result;
    };
}


TEST(PairingTokens, RandomTokenIs16BytesAsBase64url) {
    platform::SequenceRandom random(0);
    EXPECT_EQ(random_token(random), "AAECAwQFBgcICQoLDA0ODw");
    const std::string fresh = random_token();
    EXPECT_EQ(fresh.size(), 22U);
    EXPECT_TRUE(base64url_decode(fresh));
    EXPECT_NE(fresh, random_token());
}

TEST(PairingTokens, LifetimeEndsAtExactly600Seconds) {
    const struct {
        std::chrono::milliseconds age;
        bool accepted;
    } cases[] = {{0ms, true}, {599'000ms, true}, {599'999ms, true}, {600'000ms, false}, {3600s, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age.count());
        platform::ManualClock clock;
        platform::SequenceRandom random;
        PairingState state(clock, random);
        const std::string token = new_pairing_token(state);
        clock.advance(c.age);
        EXPECT_EQ(consume_pairing_token(state, token), c.accepted);
        EXPECT_TRUE(state.tokens.empty());  // consumed, or pruned as expired
    }
}

TEST(PairingTokens, SingleUseAndOnlyTheNewestOffer) {
    platform::ManualClock clock;
    platform::SequenceRandom random;
    PairingState state(clock, random);
    const std::string first = new_pairing_token(state);
    const std::string second = new_pairing_token(state);
    ASSERT_NE(first, second);
    ASSERT_EQ(state.tokens.size(), 1U);

    EXPECT_FALSE(consume_pairing_token(state, first));
    EXPECT_FALSE(consume_pairing_token(state, second.substr(0, 21)));  // byte for byte
    EXPECT_FALSE(consume_pairing_token(state, ""));
    EXPECT_TRUE(consume_pairing_token(state, second));
    EXPECT_FALSE(consume_pairing_token(state, second));
}

TEST(PairingTokens, ExpiredTokenStaysUntilAConsumptionPrunesIt) {
    platform::ManualClock clock;
    platform::SequenceRandom random;
    PairingState state(clock, random);
    new_pairing_token(state);
    clock.advance(601s);
    EXPECT_EQ(state.tokens.size(), 1U);
    EXPECT_FALSE(consume_pairing_token(state, "other"));
    EXPECT_TRUE(state.tokens.empty());
}

TEST(PairingHints, LanIpv4OnlySortedAsTextWithoutDuplicates) {
    const struct {
        const char* name;
        std::vector<std::array<std::uint8_t, 4>> addresses;
        std::vector<std::string> hints;
    } cases[] = {
        {"loopback and link-local dropped, text order",
         {{127, 0, 0, 1}, {169, 254, 10, 3}, {192, 168, 1, 20}, {10, 0, 0, 5}},
         {"10.0.0.5:8737", "192.168.1.20:8737"}},
        {"byte order of the text, not numeric", {{192, 168, 1, 9}, {192, 168, 1, 10}},
         {"192.168.1.10:8737", "192.168.1.9:8737"}},
        {"same address on two interfaces once", {{10, 1, 2, 3}, {10, 1, 2, 3}}, {"10.1.2.3:8737"}},
        {"only the 127 and 169.254 blocks are special", {{127, 255, 255, 254}, {169, 253, 0, 1}, {168, 254, 0, 1}},
         {"168.254.0.1:8737", "169.253.0.1:8737"}},
        {"no usable address", {{127, 0, 0, 1}}, {}},
        {"no interfaces", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairing_hints(8737, fixed_addresses(c.addresses)), c.hints);
    }
}

TEST(PairingPayloadJson, CompactInKeyOrderAndCarriedInTheUrl) {
    const auto payload = build_pairing_payload("Büro-PC", kFingerprint, "AAECAwQFBgcICQoLDA0ODw", 8737,
                                               fixed_addresses({{192, 168, 1, 20}, {10, 0, 0, 5}}));
    const std::string json = pairing_payload_json(payload);
    EXPECT_EQ(json, std::string(R"({"v":1,"name":"Büro-PC","fp":")") + std::string(kFingerprint) +
                        R"(","token":"AAECAwQFBgcICQoLDA0ODw","hints":["10.0.0.5:8737","192.168.1.20:8737"]})");

    const std::string url = build_pair_url(payload);
    const std::string prefix = std::string(kDefaultPairPageUrl) + "#";
    ASSERT_TRUE(url.starts_with(prefix));
    EXPECT_TRUE(kDefaultPairPageUrl.starts_with("https://"));
    EXPECT_TRUE(kDefaultPairPageUrl.ends_with("/pair"));
    const std::string fragment = url.substr(prefix.size());
    EXPECT_TRUE(std::regex_match(fragment, std::regex("[A-Za-z0-9_-]+")));
    const auto decoded = base64url_decode(fragment);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), json);

    EXPECT_EQ(build_pair_url(payload, "https://example.test/pair").substr(0, 26), "https://example.test/pair#");
}

TEST(PairingPayloadJson, EmptyHintsStayAnArray) {
    const auto payload = build_pairing_payload("PC", kFingerprint, "t", 1, fixed_addresses({}));
    EXPECT_EQ(pairing_payload_json(payload), std::string(R"({"v":1,"name":"PC","fp":")") + std::string(kFingerprint) +
                                                 R"(","token":"t","hints":[]})");
}

// The modules of a rendered code, read back from its SVG path.
struct SvgGrid {
    int pixels = 0;
    int module = 0;
    int size = 0;  // modules per side without the quiet zone
    std::set<std::pair<int, int>> dark;  // (x, y) in modules, quiet zone excluded

    bool at(int x, int y) const { return dark.contains({x, y}); }
};

SvgGrid parse_svg(const std::string& svg) {
    SvgGrid grid;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(svg, m, std::regex(R"re(<svg [^>]*width="(\d+)" height="(\d+)")re")));
    grid.pixels = std::stoi(m[1]);
    EXPECT_EQ(m[1], m[2]);
    const std::regex square(R"(M(\d+),(\d+)h(\d+)v\3h-\3z)");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it) {
        grid.module = std::stoi((*it)[3]);
        grid.dark.insert({std::stoi((*it)[1]) / grid.module - 4, std::stoi((*it)[2]) / grid.module - 4});
    }
    if (grid.module > 0) grid.size = grid.pixels / grid.module - 8;
    return grid;
}

// The error-correction level stored in the symbol's first format-information
// copy (0 = M, 1 = L, 2 = H, 3 = Q, as the standard codes them).
int format_ecl_bits(const SvgGrid& grid) {
    int bits = 0;
    const auto put = [&](int i, bool dark) { bits |= (dark ? 1 : 0) << i; };
    for (int i = 0; i <= 5; ++i) put(i, grid.at(8, i));
    put(6, grid.at(8, 7));
    put(7, grid.at(8, 8));
    put(8, grid.at(7, 8));
    for (int i = 9; i < 15; ++i) put(i, grid.at(14 - i, 8));
    return ((bits ^ 0x5412) >> 13) & 3;
}

TEST(PairingQr, FormatInformationReaderTellsTheLevels) {
    // The reader used below, checked against codes of known level.
    const struct {
        qrcodegen::QrCode::Ecc level;
        int bits;
    } cases[] = {{qrcodegen::QrCode::Ecc::LOW, 1},
                 {qrcodegen::QrCode::Ecc::MEDIUM, 0},
                 {qrcodegen::QrCode::Ecc::QUARTILE, 3},
                 {qrcodegen::QrCode::Ecc::HIGH, 2}};
    for (const auto& c : cases) {
        const auto code = qrcodegen::QrCode::encodeSegments(
            qrcodegen::QrSegment::makeSegments("https://x.test/pair#abc"), c.level, 1, 40, -1, /*boostEcl=*/false);
        SvgGrid grid;
        grid.size = code.getSize();
        for (int y = 0; y < code.getSize(); ++y)
            for (int x = 0; x < code.getSize(); ++x)
                if (code.getModule(x, y)) grid.dark.insert({x, y});
        EXPECT_EQ(format_ecl_bits(grid), c.bits);
    }
}

TEST(PairingQr, DecodesToThePairingUrlAtLevelM) {
    const struct {
        const char* name;
        PairingPayload payload;
    } cases[] = {
        {"no hints", build_pairing_payload("PC", kFingerprint, random_token(), 8737, fixed_addresses({}))},
        {"typical", build_pairing_payload("Büro-PC", kFingerprint, random_token(), 8737,
                                          fixed_addresses({{192, 168, 178, 23}, {10, 0, 0, 5}}))},
        {"long name, many hints",
         build_pairing_payload(std::string(120, 'n'), kFingerprint, random_token(), 65535,
                               fixed_addresses({{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}, {172, 16, 0, 1}}))},
    };
    testing::TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = build_pair_url(c.payload);
        const auto svg = render_qr_svg(c.payload);
        ASSERT_TRUE(svg) << svg.error();
        EXPECT_TRUE(svg->starts_with("<?xml"));
        EXPECT_THAT(*svg, ::testing::HasSubstr(R"(fill="#ffffff")"));
        EXPECT_THAT(*svg, ::testing::HasSubstr(R"(fill="#111111")"));

        const SvgGrid grid = parse_svg(*svg);
        const auto smallest_m = qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(url.c_str()),
                                                                  qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        EXPECT_EQ(grid.size, smallest_m.getSize()) << "smallest version that holds the URL at level M";
        EXPECT_EQ(format_ecl_bits(grid), 0) << "level M in the format information";
        EXPECT_EQ(grid.module, std::max(1, (320 + grid.size + 8 - 1) / (grid.size + 8)));
        EXPECT_EQ(grid.pixels, grid.module * (grid.size + 8));
        EXPECT_GE(grid.pixels, 320);

        testing::write_file(folder / "code.svg", *svg);
        const auto [convert_output, convert_status] =
            testing::run_command("rsvg-convert -o '" + (folder / "code.png").string() + "' '" + (folder / "code.svg").string() + "'");
        ASSERT_EQ(convert_status, 0) << convert_output;
        const std::string png = testing::read_file(folder / "code.png");
        ASSERT_GE(png.size(), 24U);
        const auto be32 = [&](std::size_t at) {
            return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
                   (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
                   (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
                   static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
        };
        EXPECT_EQ(be32(16), static_cast<unsigned>(grid.pixels)) << "PNG width";
        EXPECT_EQ(be32(20), static_cast<unsigned>(grid.pixels)) << "PNG height";

        const auto [decoded, decode_status] = testing::run_command("zbarimg --nodbus --raw -q '" + (folder / "code.png").string() + "'");
        ASSERT_EQ(decode_status, 0) << decoded;
        EXPECT_EQ(decoded, url + "\n");
    }
}

TEST(PairingQr, SmallCodesGetLargerModules) {
    // A short payload gives a small symbol; 320 pixels are still reached.
    const PairingPayload payload{1, "A", "f", "t", {}};
    const auto svg = render_qr_svg(payload, "https://x.test/pair");
    ASSERT_TRUE(svg);
    const SvgGrid grid = parse_svg(*svg);
    EXPECT_GT(grid.module, 1);
    EXPECT_GE(grid.pixels, 320);
    EXPECT_LT((grid.module - 1) * (grid.size + 8), 320) << "the smallest module size that reaches 320";
}

// The terminal drawing read back as a terminal shows it: every character a
// cell of two modules, the ink dark; colour codes skipped.
struct TextGrid {
    int side = 0;                        // modules per side with the quiet zone
    std::set<std::pair<int, int>> dark;  // (x, y) in modules, quiet zone included
    bool lines_coloured = true;          // every line opens and closes its colours
    bool lines_plain = true;             // no line holds an escape
};

TextGrid parse_text(const std::string& text) {
    TextGrid grid;
    std::istringstream lines(text);
    std::string line;
    int row = 0;
    while (std::getline(lines, line)) {
        grid.lines_coloured = grid.lines_coloured && line.starts_with("\x1b[0;30;47;107m") && line.ends_with("\x1b[0m");
        grid.lines_plain = grid.lines_plain && line.find('\x1b') == std::string::npos;
        line = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
        int x = 0;
        for (std::size_t i = 0; i < line.size(); ++x) {
            bool upper = false, lower = false;
            if (line.compare(i, 3, "\u2580") == 0) {
                upper = true, i += 3;
            } else if (line.compare(i, 3, "\u2584") == 0) {
                lower = true, i += 3;
            } else if (line.compare(i, 3, "\u2588") == 0) {
                upper = lower = true, i += 3;
            } else {
                EXPECT_EQ(line[i], ' ') << "unexpected character in line " << row;
                i += 1;
            }
            if (upper) grid.dark.insert({x, 2 * row});
            if (lower) grid.dark.insert({x, 2 * row + 1});
        }
        if (row == 0) grid.side = x;
        EXPECT_EQ(x, grid.side) << "line " << row << " is as wide as the first";
        ++row;
    }
    EXPECT_EQ(row, (grid.side + 1) / 2) << "two module rows per line";
    return grid;
}

TEST(PairingQr, TerminalTextIsTheSameCodeAsTheSvg) {
    const PairingPayload payloads[] = {
        build_pairing_payload("PC", kFingerprint, random_token(), 8737, fixed_addresses({})),
        build_pairing_payload(std::string(120, 'n'), kFingerprint, random_token(), 65535,
                              fixed_addresses({{10, 0, 0, 1}, {10, 0, 0, 2}, {172, 16, 0, 1}})),
    };
    for (const auto& payload : payloads) {
        const auto svg = render_qr_svg(payload);
        ASSERT_TRUE(svg);
        const SvgGrid expected = parse_svg(*svg);
        for (const auto colours : {TerminalColours::None, TerminalColours::BlackOnWhite}) {
            SCOPED_TRACE(colours == TerminalColours::None ? "plain" : "black on white");
            const auto text = render_qr_text(payload, colours);
            ASSERT_TRUE(text) << text.error();
            ASSERT_TRUE(text->ends_with("\n"));
            const TextGrid grid = parse_text(*text);
            EXPECT_EQ(grid.side, expected.size + 8) << "a quiet zone of four modules on either side";
            std::set<std::pair<int, int>> shifted;
            for (const auto& [x, y] : expected.dark) shifted.insert({x + 4, y + 4});
            EXPECT_EQ(grid.dark, shifted) << "module for module, nothing dark in the quiet zone";
            if (colours == TerminalColours::None)
                EXPECT_TRUE(grid.lines_plain);
            else
                EXPECT_TRUE(grid.lines_coloured);
        }
    }
}

TEST(PairingQr, TooLongForAnyVersionIsTheEncodersError) {
    PairingPayload payload;
    payload.name = std::string(4000, 'x');
    const auto svg = render_qr_svg(payload);
    ASSERT_FALSE(svg);
    EXPECT_THAT(svg.error(), ::testing::HasSubstr("Data length"));
}

TEST(PairingSecrets, NeitherTokenNorPayloadNorUrlReachesTheLog) {
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
    const auto previous = spdlog::default_logger();
    spdlog::set_default_logger(logger);

    platform::ManualClock clock;
    PairingState state(clock, platform::system_random());
    const std::string token = new_pairing_token(state);
    const auto payload = build_pairing_payload("PC", kFingerprint, token, 8737, fixed_addresses({{10, 0, 0, 1}}));
    const std::string url = build_pair_url(payload);
    ASSERT_TRUE(render_qr_svg(payload));
    PairingPayload too_long = payload;
    too_long.name = std::string(4000, 'x');
    ASSERT_FALSE(render_qr_svg(too_long));
    EXPECT_FALSE(consume_pairing_token(state, "wrong"));
    clock.advance(700s);
    EXPECT_FALSE(consume_pairing_token(state, token));

    spdlog::set_default_logger(previous);
    const std::string log = captured.str();
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(token)));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr(url.substr(url.find('#') + 1, 40))));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("\"token\"")));
}

// A link that keeps changing (a flapping cable, a busy bridge) sends notices
// without a pause: the hints are read all the same, once the limit after the
// first notice is reached, not only when the notices stop.
TEST(PairingHintWatch, NoticesWithoutAPauseAreReadAtTheLimit) {
    int feed[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, feed), 0);
    std::mutex mutex;
    std::uint8_t last_octet = 1;
    const InterfaceAddressSource addresses = [&] {
        std::lock_guard lock(mutex);
        return std::vector<Ipv4InterfaceAddress>{{"eth0", 2, {10, 0, 0, last_octet}, {255, 255, 255, 0}}};
    };
    std::atomic<int> told{0};

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    auto watch = PairingHintWatch::start(
        io.get_executor(), 8737, addresses, [&](const std::vector<std::string>&) { ++told; },
        [&]() -> std::expected<platform::SocketHandle, std::error_code> { return ::fcntl(feed[0], F_DUPFD_CLOEXEC, 0); });
    ASSERT_TRUE(watch);
    EXPECT_EQ((*watch)->initial_hints(), std::vector<std::string>{"10.0.0.1:8737"});

    // Notices four times as often as the quiet time, for twice the limit.
    const auto until = std::chrono::steady_clock::now() + 2 * kHintSettleLimit;
    bool told_meanwhile = false;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(mutex);
            ++last_octet;
        }
        nlmsghdr notice{};
        notice.nlmsg_len = sizeof notice;
        notice.nlmsg_type = RTM_NEWADDR;
        ASSERT_EQ(::send(feed[1], &notice, sizeof notice, 0), static_cast<ssize_t>(sizeof notice));
        told_meanwhile = told_meanwhile || told > 0;
        std::this_thread::sleep_for(kHintSettleTime / 4);
    }
    EXPECT_TRUE(told_meanwhile) << "read only once the notices stopped";

    watch->reset();
    work.reset();
    io.stop();
    loop.join();
    ::close(feed[0]);
    ::close(feed[1]);
}

}  // namespace
}  // namespace lumidock
