// Record files and request bodies as they come from disk or from a phone: the
// reader must accept or refuse every input without a fault, a refusal always
// says where it stopped, and what it accepts must read back unchanged after
// being written in either form.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/json_record.h"

namespace json = lumidock::json;

namespace {

enum class Kind { One, Two, Three };

struct Inner {
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::string> album;
    friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
    std::filesystem::path path;
    std::uint8_t small = 0;
    std::uint16_t port = 8737;
    bool flag = false;
    Kind kind = Kind::One;
    std::vector<Inner> items;
    friend bool operator==(const Outer&, const Outer&) = default;
};

const json::Codec<Outer>& outer_codec() {
    static const auto inner = json::record<Inner>("Inner", {
                                                               json::field("name", &Inner::name),
                                                               json::field("size", &Inner::size),
                                                               json::field("album", &Inner::album),
                                                           });
    static const auto codec = json::record<Outer>(
        "Outer", {
                     json::field("path", &Outer::path),
                     json::field("small", &Outer::small),
                     json::field("port", &Outer::port, json::has_default),
                     json::field("flag", &Outer::flag, json::has_default),
                     json::field("kind", &Outer::kind,
                                 json::variants<Kind>({{"one", Kind::One}, {"two", Kind::Two}, {"three", Kind::Three}}),
                                 json::has_default),
                     json::field("items", &Outer::items, json::list_of(inner), json::has_default),
                 });
    return codec;
}

void check_round_trip(const Outer& value, json::Style style) {
    auto text = json::render(value, outer_codec(), style);
    // Everything read is valid UTF-8, so it can always be written.
    if (!text) __builtin_trap();
    auto again = json::parse(*text, outer_codec());
    if (!again || !(*again == value)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(input, outer_codec());
    if (!value) {
        if (value.error().line == 0 || value.error().message.empty()) __builtin_trap();
        return 0;
    }
    check_round_trip(*value, json::Style::Compact);
    check_round_trip(*value, json::Style::Pretty);
    return 0;
}
