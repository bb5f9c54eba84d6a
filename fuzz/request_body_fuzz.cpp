// Request bodies of POST "/pair" and POST "/uploads" as a phone, or anyone on
// the network, may send them. The first byte picks the body (even: pairing,
// odd: announcement). The reader must accept or refuse without a fault, and a
// refusal names its position. What it accepts then goes through what the
// handlers do with it before anything touches the disk: the announcement's
// checks and the names that its file, album and the device's folder get. No
// name may ever reach outside the folder it is joined to.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/text.h"
#include "service/handlers/upload_session.h"
#include "service/messages.h"
#include "store/folders.h"
#include "store/names.h"

namespace {

namespace fs = std::filesystem;

// "... at line L column C", as the API's 400 answer quotes it.
void check_refusal(const std::string& message) {
    const auto at = message.rfind(" at line ");
    if (at == std::string::npos || at == 0) __builtin_trap();
    const auto column = message.find(" column ", at);
    if (column == std::string::npos || column + 8 >= message.size()) __builtin_trap();
}

// One plain component: not empty, not "." or "..", no separator, no NUL.
void check_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") __builtin_trap();
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) __builtin_trap();
    if (!lumidock::is_valid_utf8(name)) __builtin_trap();
}

// `inner` must be `outer` followed by `depth` plain components.
void check_below(const fs::path& outer, const fs::path& inner, std::size_t depth) {
    if (depth == 0) {
        if (inner != outer) __builtin_trap();
        return;
    }
    const fs::path relative = inner.lexically_relative(outer);
    std::size_t components = 0;
    for (const auto& part : relative) {
        check_component(part.native());
        ++components;
    }
    if (components != depth) __builtin_trap();
}

void check_pair(std::string_view body) {
    auto request = lumidock::read_pair_request(body);
    if (!request) return check_refusal(request.error());
    const std::string folder = lumidock::sanitize_folder_name(request->device_name);
    check_component(folder);
    if (folder.size() > lumidock::kFolderNameLimit && folder != lumidock::kUnnamedFolder) __builtin_trap();
}

void check_upload(std::string_view body) {
    auto request = lumidock::read_upload_request(body);
    if (!request) return check_refusal(request.error());
    if (lumidock::validate_upload_request(*request)) return;

    const std::string name = lumidock::sanitize_file_name(request->name, lumidock::kFileNameLimit);
    check_component(name);
    if (name.size() > lumidock::kFileNameLimit) __builtin_trap();
    if (name.find_last_of("/\\") != std::string::npos) __builtin_trap();

    const fs::path target = "/srv/target";
    const fs::path device = target / "Pixel";
    std::optional<std::string_view> album;
    if (request->album) album = *request->album;
    const fs::path folder = lumidock::device_album_dir(target, "Pixel", album);
    const bool has_album = folder != device;
    check_below(device, folder, has_album ? 1 : 0);
    check_below(folder, folder / lumidock::collision_name(name, lumidock::kMaxCollisionNumber), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        check_pair(body);
    } else {
        check_upload(body);
    }
    return 0;
}
