#include "service/handlers/pair.h"

#include <optional>
#include <string>

#include "base/log.h"
#include "service/core_state.h"
#include "service/messages.h"

// GCC 12 inlines Asio's coroutine frame allocator into large coroutines and
// then reports its matching operator delete as mismatched (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumidock {

asio::awaitable<Answer> pair_device(CoreState& state, Request& request) {
    const std::string& fingerprint = request.fingerprint.value;

    auto body = read_pair_request(request.collected_body);
    if (!body) co_return std::unexpected(ApiError::invalid_json(body.error()));
    if (body->v != kPairingProtocolVersion) co_return std::unexpected(ApiError::unsupported_version(body->v));

    const std::string server_name = state.config.server_name;

    // A phone that is paired already needs no token, and must not use up one
    // that another phone is about to scan.
    const auto known_folder = state.devices.with([&](DeviceStore& store) -> std::optional<std::string> {
        if (const PairedDevice* device = find_paired_device(store, fingerprint)) return device->folder_name;
        return std::nullopt;
    });
    if (known_folder) co_return json_answer(200, PairResponse{*known_folder, server_name});

    const bool consumed =
        state.pairing.with([&](PairingState& pairing) { return consume_pairing_token(pairing, body->token); });
    if (!consumed) {
        log::info("pairing rejected: bad token", {{"fingerprint", fingerprint}});
        co_return std::unexpected(ApiError::bad_token());
    }

    auto upserted = state.devices.with([&](DeviceStore& store) {
        return upsert_paired_device(store, fingerprint, body->device_name, *state.options.clock);
    });
    if (!upserted) co_return std::unexpected(ApiError::device_list_not_saved(upserted.error()));
    const PairedDevice& device = upserted->device;

    if (upserted->replaced) {
        const std::string& replaced = upserted->replaced->fingerprint;
        auto adopted = state.index.with(
            [&](IndexStore& index) { return adopt_device_index(index, replaced, device.fingerprint); });
        if (!adopted) co_return std::unexpected(ApiError::index_not_adopted(adopted.error()));
        log::info("device re-paired, index adopted", {{"fingerprint", device.fingerprint},
                                                       {"replaced", replaced},
                                                       {"device", log::quoted(std::string_view(device.folder_name))},
                                                       {"entries", std::to_string(*adopted)}});
    }

    log::info("device paired", {{"fingerprint", device.fingerprint}, {"device", log::quoted(std::string_view(device.folder_name))}});
    state.hub.send_event(ServerEvent{ServerEvent::DevicePaired{device.fingerprint, device.display_name, device.folder_name}});
    co_return json_answer(200, PairResponse{device.folder_name, server_name});
}

}  // namespace lumidock
