// The data store's record files as they may be found on disk, written by an
// earlier version, cut short by a crash or edited by hand: "config.json",
// "paired_devices.json", "sessions.json" and an index file. The first byte
// picks the record; each must be accepted or refused without a fault, a
// refusal must say where it stopped, and what is accepted must be written
// (in the form the store writes it) and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "store/config.h"
#include "store/devices.h"
#include "store/index.h"
#include "store/json_record.h"
#include "store/uploads.h"

namespace json = lumidock::json;

namespace {

template <typename V>
bool same(const V& a, const V& b) {
    return a == b;
}

bool same(const lumidock::DeviceIndex& a, const lumidock::DeviceIndex& b) { return a.entries == b.entries; }

template <typename V>
void check(std::string_view input, const json::Codec<V>& codec, json::Style style) {
    auto value = json::parse(input, codec);
    if (!value) {
        if (value.error().line == 0 || value.error().message.empty()) __builtin_trap();
        return;
    }
    auto text = json::render(*value, codec, style);
    // Everything the reader accepts is valid UTF-8, so it can always be written.
    if (!text) __builtin_trap();
    auto again = json::parse(*text, codec);
    if (!again || !same(*again, *value)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            check(input, lumidock::config_codec(), json::Style::Pretty);
            break;
        case 1: {
            static const auto devices = json::list_of(lumidock::paired_device_codec());
            check(input, devices, json::Style::Pretty);
            break;
        }
        case 2: {
            static const auto sessions = json::list_of(lumidock::upload_session_codec());
            check(input, sessions, json::Style::Compact);
            break;
        }
        default:
            check(input, lumidock::device_index_codec(), json::Style::Compact);
            break;
    }
    return 0;
}
