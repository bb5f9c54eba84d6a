/*
 * Checks how DNS names turn into text and back, and how whole messages are encoded to wire bytes
 * and parsed again. The text tests compare tables of inputs with expected labels; the codec tests
 * send one shared sample message through encoder and parser or build packets byte by byte with the
 * helpers at the top. Built packets have a 12-byte header, so their first name sits at offset 12,
 * which is what the pointer bytes 0xC0, 12 refer to. Malformed input must come back as an error
 * value, not as a partly filled message.
 */
#include "mdns/dns_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lumidock::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each string becomes one label as it stands, with no unescaping and no length check, so a dot
// stays inside its label and names that must be refused can be built too.
DnsName name(std::initializer_list<std::string> labels) { return DnsName{labels}; }

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A 12-byte header with the given section counts.
Bytes header(std::uint16_t questions, std::uint16_t answers = 0, std::uint16_t flags = 0) {
    // The flags are written high byte first, but the high byte of each count is a fixed 0, so a
    // packet can announce at most 255 questions or answers.
    return {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0,
            static_cast<std::uint8_t>(questions), 0, static_cast<std::uint8_t>(answers), 0, 0, 0, 0};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(DnsNameText, ParsesEscapesAndRefusesBadNames) {
    struct Case {
        std::string text;
        std::vector<std::string> labels;  // empty: refused
    };
    const std::string label63(63, 'a');
    // The first text reads Mein\.PC once C++ has halved the backslashes, and the escaped dot
    // belongs to the label. Three digits after a backslash are a decimal byte: \195\188 gives 0xC3
    // 0xBC, while \256 does not fit a byte and is refused. A missing trailing dot is accepted, an
    // empty label is not.
    const Case cases[] = {
        {"Mein\\.PC._mervanto._tcp.local.", {"Mein.PC", "_mervanto", "_tcp", "local"}},
        {"back\\\\slash.local.", {"back\\slash", "local"}},
        {"B\\195\\188ro-PC 2.local", {"B\xC3\xBCro-PC 2", "local"}},
        {"\\.\\..local.", {"..", "local"}},
        {"local", {"local"}},
        {label63 + ".local.", {label63, "local"}},
        {"a..local.", {}},
        {".", {}},
        {"", {}},
        {"ends-in\\", {}},
        {"\\256x.local.", {}},
        {label63 + "a.local.", {}},
        // 4 x 63-byte labels and "local" come to 262 bytes on the wire.
        {label63 + "." + label63 + "." + label63 + "." + label63 + ".local.", {}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_name_text(c.text);
        if (c.labels.empty()) {
            EXPECT_FALSE(parsed) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
            EXPECT_EQ(parsed->labels, c.labels) << c.text;
        }
    }
}

TEST(DnsNameText, EscapedTextRoundTrips) {
    const DnsName names[] = {
        name({"Mein.PC", "_mervanto", "_tcp", "local"}),
        name({"B\xC3\xBCro-PC 2", "_mervanto", "_tcp", "local"}),
        name({"a\\b.c\\", "local"}),
    };
    for (const auto& n : names) {
        auto back = parse_name_text(name_to_text(n));
        ASSERT_TRUE(back) << name_to_text(n);
        EXPECT_EQ(*back, n);
    }
    // Exact text is pinned only for the two names that are pure ASCII. The other one has to
    // survive the round trip, however its high bytes are written.
    EXPECT_EQ(name_to_text(names[0]), "Mein\\.PC._mervanto._tcp.local.");
    EXPECT_EQ(name_to_text(names[2]), "a\\\\b\\.c\\\\.local.");
}

TEST(DnsNameText, LongLabelsAreShortenedAtCharacterBoundaries) {
    struct Case {
        std::string label;
        std::size_t expected_size;
    };
    // The cut falls at 63 bytes, or before the character it would split. 62 times x and a 2-byte
    // character make 64 bytes; a cut at 63 would leave half the character, so 62 bytes remain.
    const Case cases[] = {
        {std::string(63, 'x'), 63},
        {std::string(64, 'x'), 63},
        {std::string(62, 'x') + "\xC3\xBC", 62},          // ü would end at byte 64
        {std::string(61, 'x') + "\xE2\x82\xAC", 61},      // € would end at byte 64
        {std::string(60, 'x') + "\xE2\x82\xAC" "yy", 63},  // € ends at byte 63
        {std::string(60, 'x') + "\xF0\x9F\x93\xB7", 60},  // 4-byte sequence across the cut
    };
    for (const auto& c : cases) {
        const std::string s = shorten_label(c.label);
        EXPECT_EQ(s.size(), c.expected_size);
        EXPECT_EQ(s, c.label.substr(0, c.expected_size));
    }
    // Shortening has to be asked for: without this argument a 64-byte label is refused, as the
    // first test shows.
    auto host = parse_name_text(std::string(70, 'h') + ".local.", LongLabels::Shorten);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->labels[0], std::string(63, 'h'));
}

TEST(DnsNames, CompareWithoutAsciiCaseOnly) {
    EXPECT_TRUE(same_name(name({"_Mervanto", "LOCAL"}), name({"_mervanto", "local"})));
    // As bytes these are C3 9C and C3 BC, which differ by 0x20 just as ASCII cases do, so a
    // comparison that folded every byte would call them equal.
    EXPECT_FALSE(same_name(name({"\xC3\x9C"}), name({"\xC3\xBC"})));  // Ü and ü differ
    EXPECT_FALSE(same_name(name({"a", "local"}), name({"a"})));
}

// Several codec tests rely on this layout: additionals[1] has to be the NSEC record, and the
// compression test counts how often the names appear on the wire. Adding or moving records can
// break checks further down.
DnsMessage sample_message() {
    const DnsName type = name({"_mervanto", "_tcp", "local"});
    const DnsName instance = name({"Mein.PC", "_mervanto", "_tcp", "local"});
    const DnsName host = name({"mervanto-mein-pc", "local"});
    DnsMessage m;
    m.id = 0x1234;
    m.flags = flag_response | flag_authoritative;
    m.questions.push_back({type, type_ptr, class_in, true});
    m.answers.push_back({type, type_ptr, class_in, false, 4500, PtrData{instance}});
    m.answers.push_back({instance, type_srv, class_in, true, 120, SrvData{0, 0, 8737, host}});
    m.answers.push_back({instance, type_txt, class_in, true, 4500, TxtData{{"v=1", "fp=abc"}}});
    m.additionals.push_back({host, type_a, class_in, true, 120, AData{{10, 1, 2, 3}}});
    // Type 1234 lies in window 4 of the NSEC bitmap (4 x 256 + 210) and the other two in window 0,
    // so two windows get encoded.
    m.additionals.push_back({host, type_nsec, class_in, true, 120, NsecData{host, {type_a, type_nsec, 1234}}});
    m.additionals.push_back({host, 99, class_in, false, 7, RawData{{1, 2, 3}}});
    return m;
}

TEST(DnsMessageCodec, RoundTripsEveryRecordKind) {
    const DnsMessage m = sample_message();
    auto wire = encode_message(m);
    ASSERT_TRUE(wire) << wire.error();
    auto back = parse_message(*wire);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->id, m.id);
    EXPECT_EQ(back->flags, m.flags);
    ASSERT_EQ(back->questions.size(), 1u);
    EXPECT_TRUE(back->questions[0].unicast_response);
    EXPECT_EQ(back->questions[0].qclass, class_in);
    ASSERT_EQ(back->answers.size(), m.answers.size());
    ASSERT_EQ(back->additionals.size(), m.additionals.size());
    for (std::size_t i = 0; i < m.answers.size(); ++i) {
        EXPECT_TRUE(same_record(back->answers[i], m.answers[i])) << i;
        EXPECT_EQ(back->answers[i].cache_flush, m.answers[i].cache_flush) << i;
        EXPECT_EQ(back->answers[i].ttl, m.answers[i].ttl) << i;
        EXPECT_EQ(back->answers[i].name, m.answers[i].name) << i;
    }
    for (std::size_t i = 0; i < m.additionals.size(); ++i)
        EXPECT_TRUE(same_record(back->additionals[i], m.additionals[i])) << i;
    EXPECT_EQ(std::get<NsecData>(back->additionals[1].data).types, (std::vector<std::uint16_t>{1, 47, 1234}));
}

TEST(DnsMessageCodec, DottedInstanceLabelIsOneLabelOnTheWire) {
    auto wire = encode_message(sample_message());
    ASSERT_TRUE(wire);
    const Bytes label = bytes("\x07Mein.PC");
    EXPECT_NE(std::search(wire->begin(), wire->end(), label.begin(), label.end()), wire->end());
}

TEST(DnsMessageCodec, RepeatedSuffixesBecomePointers) {
    auto wire = encode_message(sample_message());
    ASSERT_TRUE(wire);
    const Bytes type = bytes("\x09_mervanto\x04_tcp\x05local");
    const Bytes host = bytes("\x10mervanto-mein-pc");
    const auto count = [&](const Bytes& what) {
        int n = 0;
        for (auto it = wire->begin(); (it = std::search(it, wire->end(), what.begin(), what.end())) != wire->end(); ++it) ++n;
        return n;
    };
    // The question comes first and holds the type name in full. Instance names end in the same
    // three labels and need only a pointer to them.
    EXPECT_EQ(count(type), 1);
    // Once in the SRV target; the NSEC next name is written out in full.
    EXPECT_EQ(count(host), 2);
}

TEST(DnsMessageCodec, EveryTruncationIsRefused) {
    auto wire = encode_message(sample_message());
    ASSERT_TRUE(wire);
    // Lengths run from 0 to one byte short of the whole. A cut exactly between two records is
    // refused as well, because the header still announces the full counts.
    for (std::size_t size = 0; size < wire->size(); ++size)
        EXPECT_FALSE(parse_message(std::span(wire->data(), size))) << size;
}

TEST(DnsMessageCodec, RefusesHostilePackets) {
    struct Case {
        const char* what;
        Bytes packet;
        std::string reason;
    };
    const Bytes question_tail = {0, 1, 0, 1};
    // One length byte and 63 characters make 64 bytes, so four such labels take 256 bytes, over
    // the limit even before the root label.
    const Bytes label63 = cat({{63}, Bytes(63, 'a')});
    // A pointer's target must lie before the part of the name being read, not merely before the
    // pointer. With the label a at offset 12, the pointer at 14 goes to 12, a lower offset, yet it
    // would read the same label again without end. In the first answer of a packet the owner name
    // is a single 0 and type, class, lifetime and length take 10 bytes, so its data begins at
    // offset 23.
    const Case cases[] = {
        {"short header", {0, 0, 0}, "header cut off"},
        {"name past the end", cat({header(1), {5, 'a', 'b'}}), "past the end"},
        {"pointer to itself", cat({header(1), {0xC0, 12}, question_tail}), "backwards"},
        {"pointer forwards", cat({header(1), {0xC0, 16}, question_tail, {0}}), "backwards"},
        {"label, then a pointer back to its own start", cat({header(1), {1, 'a', 0xC0, 12}, question_tail}), "backwards"},
        {"two pointers at each other", cat({header(1), {0xC0, 14, 0xC0, 12}, question_tail}), "backwards"},
        {"pointer into record data that points forwards again",
         // Record 1 (unknown type) carries "z" and a pointer to record 2's
         // name at 27, which points back into that data.
         cat({header(0, 2), {0, 0, 99, 0, 1, 0, 0, 0, 1, 0, 4, 1, 'z', 0xC0, 27},
              {0xC0, 23, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}}), "backwards"},
        {"pointer cut off", cat({header(1), {0xC0}}), "pointer cut off"},
        {"extended label type", cat({header(1), {0x40, 1, 0}, question_tail}), "label type"},
        {"name over 255 bytes",
         cat({header(1), label63, label63, label63, label63, {0}, question_tail}), "255"},
        {"question cut off", cat({header(1), {0, 0, 1}}), "question cut off"},
        {"A record of 3 bytes", cat({header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3}}), "not 4 bytes"},
        {"record data past the end", cat({header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2, 3}}), "record data runs past"},
        {"TXT string past its data", cat({header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'}}), "TXT string"},
        {"SRV too short", cat({header(0, 1), {0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0}}), "SRV"},
        {"PTR name shorter than its data", cat({header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0}}), "longer than its content"},
        {"PTR name longer than its data",
         cat({header(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 3, 'a', 'b', 'c', 0}}), "past the record data"},
        {"NSEC next name past its data", cat({header(0, 1), {0, 0, 47, 0, 1, 0, 0, 0, 1, 0, 1, 1, 'a', 0}}), "past the record data"},
        {"more records announced than sent", cat({header(0, 2), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}}), "past the end"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_message(c.packet);
        EXPECT_FALSE(parsed) << c.what;
        if (!parsed) {
            // Comparing the reason shows that a packet was refused for the flaw it was built with
            // and not for another one met earlier. New wording in the parser's messages has to be
            // followed here.
            EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << c.what << ": " << parsed.error();
        }
    }
}

TEST(DnsMessageCodec, MalformedNsecBitmapKeepsTheRecordRawAndThePacket) {
    // An NSEC, then an A record that must still be read.
    const std::vector<std::uint8_t> a_record{0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10, 0, 0, 7};
    const struct {
        const char* what;
        std::vector<std::uint8_t> nsec_data;  // the next name "." and the bitmap
        std::vector<std::uint8_t> kept;       // empty: as it came
    } cases[] = {
        {"a window of length 0", {0, 0, 0}, {}},
        {"a bitmap past its data", {0, 0, 4, 0x40}, {}},
        {"a window longer than 32 bytes", {0, 0, 33, 0x40}, {}},
        {"a window without its length", {0, 0}, {}},
        // What python-zeroconf writes for "no AAAA": window 0 with length 0,
        // then the length and the bitmap.
        {"python-zeroconf's form", {0, 0, 0, 0, 4, 0, 0, 0, 8}, {}},
        // A pointer to the owner name "." at offset 12.
        {"a compressed next name is written out", {0xC0, 12, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> nsec{0, 0, 47, 0, 1, 0, 0, 0, 1, 0, static_cast<std::uint8_t>(c.nsec_data.size())};
        nsec.insert(nsec.end(), c.nsec_data.begin(), c.nsec_data.end());
        auto parsed = parse_message(cat({header(0, 2), nsec, a_record}));
        ASSERT_TRUE(parsed) << parsed.error();
        ASSERT_EQ(parsed->answers.size(), 2u);
        const auto* raw = std::get_if<RawData>(&parsed->answers[0].data);
        ASSERT_NE(raw, nullptr);
        // A pointer counts from the start of its packet and would mean something else in a message
        // encoded later. So the data C0 0C 00 00 is kept as 00 00 00: the name written out, then
        // the two bytes behind it.
        EXPECT_EQ(raw->bytes, c.kept.empty() ? c.nsec_data : c.kept);
        // Reading goes on where the length field ends the record, not where the bitmap stopped
        // making sense.
        EXPECT_EQ(parsed->answers[1].type, type_a);
        // Kept as it is through encoding and parsing again.
        auto again = parse_message(*encode_message(*parsed));
        ASSERT_TRUE(again);
        EXPECT_TRUE(same_record(again->answers[0], parsed->answers[0]));
    }
}

TEST(DnsMessageCodec, FollowsBackwardPointersInRecordData) {
    // A PTR answer whose target points back into the question's name.
    const Bytes packet = cat({header(1, 1, flag_response),
                              {5, 'l', 'o', 'c', 'a', 'l', 0}, {0, 12, 0, 1},
                              {0xC0, 12}, {0, 12, 0x80, 1, 0, 0, 0x11, 0x94, 0, 4, 1, 'x', 0xC0, 12}});
    auto parsed = parse_message(packet);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->answers.size(), 1u);
    // The class bytes 0x80 0x01 hold the flush bit and class 1; the lifetime 0x1194 is 4500.
    EXPECT_TRUE(parsed->answers[0].cache_flush);
    EXPECT_EQ(parsed->answers[0].ttl, 4500u);
    EXPECT_EQ(std::get<PtrData>(parsed->answers[0].data).target, name({"x", "local"}));
}

TEST(DnsMessageCodec, RefusesToEncodeMalformedNames) {
    struct Case {
        const char* what;
        ResourceRecord record;
    };
    const std::string long_label(64, 'a');
    const std::string label63(63, 'a');
    const Case cases[] = {
        {"label over 63 bytes", {name({long_label, "local"}), type_a, class_in, false, 1, AData{}}},
        {"empty label", {name({"", "local"}), type_a, class_in, false, 1, AData{}}},
        {"name over 255 bytes",
         {name({label63, label63, label63, label63, "local"}), type_a, class_in, false, 1, AData{}}},
        {"bad PTR target", {name({"local"}), type_ptr, class_in, false, 1, PtrData{name({long_label})}}},
        {"TXT string over 255 bytes", {name({"local"}), type_txt, class_in, false, 1, TxtData{{std::string(256, 't')}}}},
    };
    for (const auto& c : cases) {
        DnsMessage m;
        m.answers.push_back(c.record);
        EXPECT_FALSE(encode_message(m)) << c.what;
    }
    // Each record is valid alone. Together the 60 strings with their length bytes come to 60 x 201
    // = 12060 bytes, so it is the total size that is refused.
    DnsMessage big;
    for (int i = 0; i < 60; ++i)
        big.answers.push_back({name({"big", "local"}), type_txt, class_in, false, 1, TxtData{{std::string(200, 't')}}});
    EXPECT_FALSE(encode_message(big));
}

TEST(DnsMessageCodec, EmptyTxtRecordHoldsOneEmptyString) {
    DnsMessage m;
    m.answers.push_back({name({"a", "local"}), type_txt, class_in, false, 1, TxtData{}});
    auto wire = encode_message(m);
    ASSERT_TRUE(wire);
    auto back = parse_message(*wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<TxtData>(back->answers[0].data).strings, std::vector<std::string>{""});
    // Both forms must compare equal, or a record without strings would seem changed after a trip
    // over the wire.
    EXPECT_TRUE(same_data(back->answers[0].data, TxtData{}));
}

TEST(DnsMessageCodec, NsecWindowsOutOfOrderGiveOneSortedList) {
    // Window 4 (type 1025), then window 0 twice (A, and A again with AAAA).
    const Bytes packet = cat({header(0, 1), {0, 0, 47, 0, 1, 0, 0, 0, 1, 0, 13, 0},
                              {4, 1, 0x40}, {0, 1, 0x40}, {0, 4, 0x40, 0, 0, 0x08}});
    // A window is its number, a byte count and a bitmap whose highest bit stands for the lowest
    // type. 0x40 is bit 1, giving 4 x 256 + 1 = 1025 and, in window 0, type 1; 0x08 in the fourth
    // byte is 3 x 8 + 4 = 28.
    auto parsed = parse_message(packet);
    ASSERT_TRUE(parsed) << parsed.error();
    // Sorted although window 4 came first, and type 1, given twice, appears once.
    EXPECT_EQ(std::get<NsecData>(parsed->answers[0].data).types, (std::vector<std::uint16_t>{1, 28, 1025}));
}

}  // namespace
}  // namespace lumidock::mdns
