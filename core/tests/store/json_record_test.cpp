#include "store/json_record.h"

#include <gtest/gtest.h>

#include <string>

namespace json = lumidock::json;

namespace {

// Sample records shaped like the data store's: a settings record with
// defaulted fields and an enumeration, and an item with an optional text.
enum class Layout { Month, Day };

struct Settings {
    std::filesystem::path target_dir;
    std::string server_name;
    std::uint16_t preferred_port = 8737;
    Layout folder_layout = Layout::Month;

    friend bool operator==(const Settings&, const Settings&) = default;
};

struct Item {
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::string> album;

    friend bool operator==(const Item&, const Item&) = default;
};

const json::Codec<Layout>& layout_codec() {
    static const auto codec = json::variants<Layout>({{"month", Layout::Month}, {"day", Layout::Day}});
    return codec;
}

const json::Codec<Settings>& settings_codec() {
    static const auto codec = json::record<Settings>(
        "Config", {
                      json::field("target_dir", &Settings::target_dir),
                      json::field("server_name", &Settings::server_name),
                      json::field("preferred_port", &Settings::preferred_port, json::has_default),
                      json::field("folder_layout", &Settings::folder_layout, layout_codec(), json::has_default),
                  });
    return codec;
}

const json::Codec<Item>& item_codec() {
    static const auto codec = json::record<Item>("Item", {
                                                             json::field("name", &Item::name),
                                                             json::field("size", &Item::size),
                                                             json::field("album", &Item::album),
                                                         });
    return codec;
}

const json::Codec<std::vector<Item>>& items_codec() {
    static const auto codec = json::list_of(item_codec());
    return codec;
}

std::string settings_error(std::string_view input) {
    auto r = json::parse(input, settings_codec());
    if (r) return "accepted";
    return r.error().text();
}

std::string items_error(std::string_view input) {
    auto r = json::parse(input, items_codec());
    if (r) return "accepted";
    return r.error().text();
}

struct RejectCase {
    std::string input;
    std::string expected;
};

// The settings record's two required fields, without the closing brace.
const std::string kBase = R"({"target_dir":"a","server_name":"b")";

TEST(JsonRecordReader, RejectsRecordsWithTheReadersMessageAndPosition) {
    const std::vector<RejectCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{}", "missing field `target_dir` at line 1 column 2"},
        {R"({"target_dir":"a"})", "missing field `server_name` at line 1 column 18"},
        {"{\n  \"target_dir\": \"a\"\n}", "missing field `server_name` at line 3 column 1"},
        {kBase + "} x", "trailing characters at line 1 column 38"},
        {kBase + "}}", "trailing characters at line 1 column 37"},
        {kBase + R"(,"server_name":"c"})", "duplicate field `server_name` at line 1 column 49"},
        {kBase + R"(,"preferred_port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 58"},
        {kBase + R"(,"preferred_port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 58"},
        {kBase + R"(,"preferred_port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 56"},
        {kBase + R"(,"preferred_port":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 56"},
        {kBase + R"(,"preferred_port":2.50E-3})",
         "invalid type: floating point `0.0025`, expected u16 at line 1 column 60"},
        {kBase + R"(,"preferred_port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 55"},
        {kBase + R"(,"preferred_port":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 55"},
        {kBase + R"(,"preferred_port":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u16 at line 1 column 73"},
        {kBase + R"(,"preferred_port":"8737"})", "invalid type: string \"8737\", expected u16 at line 1 column 59"},
        {kBase + R"(,"preferred_port":null})", "invalid type: null, expected u16 at line 1 column 57"},
        {kBase + R"(,"preferred_port":01})", "invalid number at line 1 column 55"},
        {kBase + R"(,"preferred_port":1.})", "invalid number at line 1 column 56"},
        {kBase + R"(,"preferred_port":1e})", "invalid number at line 1 column 56"},
        {kBase + R"(,"preferred_port":1e999})", "number out of range at line 1 column 58"},
        {kBase + R"(,"folder_layout":"week"})",
         "unknown variant `week`, expected `month` or `day` at line 1 column 58"},
        {kBase + R"(,"folder_layout":"Month"})",
         "unknown variant `Month`, expected `month` or `day` at line 1 column 59"},
        {kBase + R"(,"folder_layout":null})", "expected value at line 1 column 53"},
        {kBase + R"(,"folder_layout":1})", "expected value at line 1 column 53"},
        {kBase + R"(,"folder_layout":{"day":5}})", "invalid type: integer `5`, expected unit at line 1 column 60"},
        {kBase + R"(,"folder_layout":{"day":null,"month":null}})", "expected value at line 1 column 63"},
        {kBase + R"(,"folder_layout":{"week":null}})",
         "unknown variant `week`, expected `month` or `day` at line 1 column 59"},
        {kBase + R"(,"folder_layout":{}})", "expected value at line 1 column 54"},
        {kBase + R"(,"folder_layout":{5:null}})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 54"},
        {R"({"target_dir":5,"server_name":"b"})", "invalid type: integer `5`, expected path string at line 1 column 15"},
        {R"({"target_dir":"a","server_name":true})",
         "invalid type: boolean `true`, expected a string at line 1 column 36"},
        {R"({"target_dir":"a","server_name":false})",
         "invalid type: boolean `false`, expected a string at line 1 column 37"},
        {R"({"target_dir":"a","server_name":["x"]})", "invalid type: sequence, expected a string at line 1 column 32"},
        {R"({"target_dir":"a","server_name":{}})", "invalid type: map, expected a string at line 1 column 32"},
        {R"({"target_dir":"a","server_name":null})", "invalid type: null, expected a string at line 1 column 36"},
        {R"({"target_dir":nul})", "expected ident at line 1 column 18"},
        {R"({"target_dir":nul)", "EOF while parsing a value at line 1 column 17"},
        {R"({"target_dir":nu)", "EOF while parsing a value at line 1 column 16"},
        {R"("x")", "invalid type: string \"x\", expected struct Config at line 1 column 3"},
        {"7", "invalid type: integer `7`, expected struct Config at line 1 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"[]", "invalid length 0, expected struct Config with 4 elements at line 1 column 2"},
        {R"(["a"])", "invalid length 1, expected struct Config with 4 elements at line 1 column 5"},
        {R"(["a","b",1,"day",5])", "trailing characters at line 1 column 18"},
        {R"(["a","b",])", "trailing comma at line 1 column 10"},
        {R"(["a" "b"])", "expected `,` or `]` at line 1 column 6"},
        {R"(["a","b")", "EOF while parsing a list at line 1 column 8"},
        {kBase + ",}", "trailing comma at line 1 column 37"},
        {R"({"target_dir":"a" "server_name":"b"})", "expected `,` or `}` at line 1 column 19"},
        {R"({"target_dir" "a"})", "expected `:` at line 1 column 15"},
        {R"({target_dir:1})", "key must be a string at line 1 column 2"},
        {R"({,})", "key must be a string at line 1 column 2"},
        {R"({"target_dir":"a")", "EOF while parsing an object at line 1 column 17"},
        {R"({"target_dir":)", "EOF while parsing a value at line 1 column 14"},
        {R"({"target_dir":"ab)", "EOF while parsing a string at line 1 column 17"},
        {"{\"target_dir\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
        {R"({"target_dir":"a\qb"})", "invalid escape at line 1 column 18"},
        {R"({"target_dir":"\u12G4"})", "invalid escape at line 1 column 21"},
        {R"({"target_dir":"\u12)", "EOF while parsing a string at line 1 column 19"},
        {R"({"target_dir":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 21"},
        {R"({"target_dir":"\ud800x"})", "unexpected end of hex escape at line 1 column 22"},
        {R"({"target_dir":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 27"},
        {"{\"target_dir\":\"a\xFF\"}", "invalid unicode code point at line 1 column 18"},
        {"{\"target_dir\":\"a\",\"server_name\":\"b\",\"x\":\"\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 41"},
        {kBase + R"(,"x":[1 2]})", "expected `,` or `]` at line 1 column 44"},
        {kBase + R"(,"x":{"y" 1}})", "expected `:` at line 1 column 46"},
        {kBase + R"(,"x":{"y":1)", "EOF while parsing an object at line 1 column 46"},
        {kBase + R"(,"x":+1})", "expected value at line 1 column 41"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(settings_error(c.input), c.expected) << c.input;
    }
}

TEST(JsonRecordReader, RejectsListsWithTheReadersMessageAndPosition) {
    const std::vector<RejectCase> cases = {
        {R"({"name":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
        {"null", "invalid type: null, expected a sequence at line 1 column 4"},
        {R"([1,])", "invalid type: integer `1`, expected struct Item at line 1 column 2"},
        {R"([{"name":"a","size":1},])", "trailing comma at line 1 column 24"},
        {R"([{"name":"a","size":-5}])", "invalid value: integer `-5`, expected u64 at line 1 column 22"},
        {R"([{"name":"a","size":18446744073709551616}])",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 40"},
        {R"([{"name":"a","size":1,"album":7}])", "invalid type: integer `7`, expected a string at line 1 column 31"},
        {R"([["a"]])", "invalid length 1, expected struct Item with 3 elements at line 1 column 6"},
        {R"([{"name":"a","size":1}] [])", "trailing characters at line 1 column 25"},
        {R"([{"size":1}])", "missing field `name` at line 1 column 11"},
        {"[{\"name\":\"a\\\"b\\n\\u0001\u00e9\",\"size\":\"1\"}]",
         "invalid type: string \"1\", expected u64 at line 1 column 36"},
        {"[{\"name\":[],\"size\":1,\"album\":\"q\\\"\\t\\u0000\\u0085\u00e9\"}]",
         "invalid type: sequence, expected a string at line 1 column 9"},
        {"[{\"name\":\"a\",\"size\":\"q\\\"\\t\\u0000\\u0085\u00e9\"}]",
         "invalid type: string \"q\\\"\\t\\0\\u{85}\u00e9\", expected u64 at line 1 column 41"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(items_error(c.input), c.expected) << c.input;
    }
}

TEST(JsonRecordReader, AcceptsRecordsInEitherForm) {
    struct Case {
        std::string input;
        Settings expected;
    };
    const std::vector<Case> cases = {
        {kBase + "}", {"a", "b", 8737, Layout::Month}},
        {" \r\n\t" + kBase + "} \n", {"a", "b", 8737, Layout::Month}},
        {R"({"server_name":"b","target_dir":"a"})", {"a", "b", 8737, Layout::Month}},
        {kBase + R"(,"preferred_port":0,"folder_layout":"day"})", {"a", "b", 0, Layout::Day}},
        {kBase + R"(,"preferred_port":65535,"folder_layout":{"day":null}})", {"a", "b", 65535, Layout::Day}},
        {kBase + R"(,"folder_layout": { "month" : null } })", {"a", "b", 8737, Layout::Month}},
        // Unknown keys are skipped whatever they hold, also when repeated.
        {kBase + R"(,"x":{"y":[1,-2.5e3,true,false,null,{"z":"\u0041\""}]},"x":1})", {"a", "b", 8737, Layout::Month}},
        {R"({"target_dir":"","server_name":""})", {"", "", 8737, Layout::Month}},
        {R"(["a","b"])", {"a", "b", 8737, Layout::Month}},
        {R"(["a","b",1])", {"a", "b", 1, Layout::Month}},
        {R"([ "a" , "b" , 1 , {"day":null} ])", {"a", "b", 1, Layout::Day}},
        {R"({"target_dir":"C:\\Users\\anna\/x","server_name":"\u00e9\ud83d\ude00 \b\f\n\r\t"})",
         {"C:\\Users\\anna/x", "\xC3\xA9\xF0\x9F\x98\x80 \b\f\n\r\t", 8737, Layout::Month}},
        {"{\"target_dir\":\"Ger\xC3\xA4t\",\"server_name\":\"\\u0000\"}",
         {"Ger\xC3\xA4t", std::string(1, '\0'), 8737, Layout::Month}},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.input, settings_codec());
        ASSERT_TRUE(r) << c.input << ": " << r.error().text();
        EXPECT_EQ(*r, c.expected) << c.input;
    }
}

TEST(JsonRecordReader, OptionalTextMayBeNullOrAbsent) {
    auto r = json::parse(R"([{"name":"a","size":1,"album":null},{"name":"b","size":2},["c",3,null],["d",4,"x"]])", items_codec());
    ASSERT_TRUE(r) << r.error().text();
    const std::vector<Item> expected = {{"a", 1, std::nullopt}, {"b", 2, std::nullopt}, {"c", 3, std::nullopt}, {"d", 4, "x"}};
    EXPECT_EQ(*r, expected);
    // Only fields with a default may be left off the array form.
    EXPECT_EQ(items_error(R"([["c",3]])"), "invalid length 2, expected struct Item with 3 elements at line 1 column 8");
}

TEST(JsonRecordReader, NestingIsLimitedTo128Levels) {
    // The record itself is the first level; the skipped value adds the rest.
    const std::string prefix = kBase + R"(,"x":)";
    auto nested = [&](std::size_t arrays) {
        return prefix + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    EXPECT_EQ(settings_error(nested(127)), "accepted");
    EXPECT_EQ(settings_error(nested(128)),
              "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 128));
    EXPECT_EQ(settings_error(prefix + std::string(100000, '[')),
              "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 128));

    // Records inside a list count their own level.
    std::string deep_items = "[" + std::string(127, '[');
    EXPECT_EQ(items_error(deep_items), "invalid type: sequence, expected a string at line 1 column 2");
}

// ---- Writing ----------------------------------------------------------------

TEST(JsonRecordWriter, PrettyFormIndentsByTwoSpacesWithoutTrailingNewline) {
    const Settings s{"C:\\Users\\anna\\Pictures\\Lumidock", "Anna's PC", 8737, Layout::Day};
    EXPECT_EQ(*json::render(s, settings_codec(), json::Style::Pretty),
              "{\n"
              "  \"target_dir\": \"C:\\\\Users\\\\anna\\\\Pictures\\\\Lumidock\",\n"
              "  \"server_name\": \"Anna's PC\",\n"
              "  \"preferred_port\": 8737,\n"
              "  \"folder_layout\": \"day\"\n"
              "}");

    const std::vector<Item> items = {{"a", 1, std::nullopt}, {"b", 18446744073709551615ull, "x/y"}};
    EXPECT_EQ(*json::render(items, items_codec(), json::Style::Pretty),
              "[\n"
              "  {\n"
              "    \"name\": \"a\",\n"
              "    \"size\": 1\n"
              "  },\n"
              "  {\n"
              "    \"name\": \"b\",\n"
              "    \"size\": 18446744073709551615,\n"
              "    \"album\": \"x/y\"\n"
              "  }\n"
              "]");
    EXPECT_EQ(*json::render(std::vector<Item>{}, items_codec(), json::Style::Pretty), "[]");
}

TEST(JsonRecordWriter, CompactFormHasNoWhiteSpace) {
    const std::vector<Item> items = {{"a b", 1, std::nullopt}, {"c", 0, ""}};
    EXPECT_EQ(*json::render(items, items_codec(), json::Style::Compact),
              R"([{"name":"a b","size":1},{"name":"c","size":0,"album":""}])");
    EXPECT_EQ(*json::render(std::vector<Item>{}, items_codec(), json::Style::Compact), "[]");
}

TEST(JsonRecordWriter, EscapesOnlyQuoteBackslashAndControlCharacters) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"plain", "\"plain\""},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"/path/x", "\"/path/x\""},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"Ger\xC3\xA4t \xF0\x9F\x93\xB7 \xE2\x80\xA8", "\"Ger\xC3\xA4t \xF0\x9F\x93\xB7 \xE2\x80\xA8\""},
        // Text that is not UTF-8 is written readable, never as raw bytes.
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
    };
    for (const auto& c : cases) {
        json::Writer w(json::Style::Compact);
        w.string(c.text);
        EXPECT_EQ(*std::move(w).finish(), c.written);
        std::string quoted;
        json::append_quoted(quoted, c.text);
        if (c.text.find('\xFF') == std::string::npos) {
            EXPECT_EQ(quoted, c.written);
        }
    }
}

TEST(JsonRecordWriter, PathThatIsNotUtf8CannotBeWritten) {
    const Settings s{std::filesystem::path("/home/a\xFF"), "b", 1, Layout::Month};
    auto text = json::render(s, settings_codec(), json::Style::Pretty);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
}

TEST(JsonRecordWriter, WrittenRecordsReadBackEqual) {
    const std::vector<Settings> samples = {
        {"", "", 0, Layout::Month},
        {"C:\\a \"b\"\n", "\xC3\xA9\t\x01", 65535, Layout::Day},
    };
    for (const auto& s : samples) {
        for (const auto style : {json::Style::Pretty, json::Style::Compact}) {
            auto text = json::render(s, settings_codec(), style);
            ASSERT_TRUE(text);
            auto back = json::parse(*text, settings_codec());
            ASSERT_TRUE(back) << *text << ": " << back.error().text();
            EXPECT_EQ(*back, s);
        }
    }
}

// A record defined entirely outside the reader's module, as request bodies are.
struct Request {
    std::uint8_t v = 0;
    std::string token;
    bool flag = false;
};

TEST(JsonRecordReader, RecordsDefinedElsewhereUseTheSameRules) {
    static const auto codec = json::record<Request>("Request", {
                                                                   json::field("v", &Request::v),
                                                                   json::field("token", &Request::token),
                                                                   json::field("flag", &Request::flag, json::has_default),
                                                               });
    auto ok = json::parse(R"({"token":"t","v":255,"flag":true})", codec);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->v, 255);
    EXPECT_TRUE(ok->flag);

    const std::vector<RejectCase> cases = {
        {R"({"token":"t","v":256})", "invalid value: integer `256`, expected u8 at line 1 column 20"},
        {R"({"token":"t"})", "missing field `v` at line 1 column 13"},
        {R"({"v":1,"token":"t","flag":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 31"},
        {R"([1])", "invalid length 1, expected struct Request with 3 elements at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.input, codec);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().text(), c.expected) << c.input;
    }
}

}  // namespace
