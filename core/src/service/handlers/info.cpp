#include "service/handlers/info.h"

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "service/core_state.h"
#include "service/messages.h"
#include "store/target_folder.h"

// GCC 12 inlines Asio's coroutine frame allocator into large coroutines and
// then reports its matching operator delete as mismatched (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumidock {

asio::awaitable<Answer> get_info(CoreState& state, Request& request) {
    auto free_space = target_free_space(state.storage);
    if (!free_space) co_return std::unexpected(ApiError::from_io(free_space.error()));

    InfoResponse info;
    info.stored_at = state.devices.with([&](DeviceStore& store) -> std::optional<std::string> {
        const PairedDevice* device = find_paired_device(store, request.fingerprint.value);
        if (device == nullptr) return std::nullopt;  // removed after the guard let the request through
        return to_valid_utf8((state.config.target_dir / device->folder_name).native());
    });
    info.v = kPairingProtocolVersion;
    info.server_name = state.config.server_name;
    info.free_space_bytes = *free_space;
    co_return json_answer(200, info);
}

asio::awaitable<Answer> get_manifest(CoreState& state, Request& request) {
    // Only the three listed fields are copied under the lock; the body is
    // written without it.
    auto lines = state.index.with([&](IndexStore& index) -> IoResult<std::vector<ManifestLine>> {
        auto entries = load_device_index(index, request.fingerprint.value);
        if (!entries) return std::unexpected(entries.error());
        std::vector<ManifestLine> copied;
        copied.reserve(entries->get().size());
        for (const IndexEntry& entry : entries->get()) copied.push_back({entry.name, entry.size, entry.hash});
        return copied;
    });
    if (!lines) co_return std::unexpected(ApiError::from_io(lines.error()));

    std::string body;
    body.reserve(lines->size() * 96);
    for (const ManifestLine& line : *lines) {
        body += to_json(line);
        body += '\n';
    }
    Response answer;
    answer.status = 200;
    answer.headers.set(http::field::content_type, kManifestContentType);
    answer.headers.set(kManifestCountHeader, std::to_string(lines->size()));
    answer.body = std::move(body);
    co_return answer;
}

}  // namespace lumidock
