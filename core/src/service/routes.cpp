#include "service/routes.h"

#include "service/core_state.h"
#include "service/handlers/chunk.h"
#include "service/handlers/info.h"
#include "service/handlers/pair.h"
#include "service/handlers/upload_session.h"
#include "store/devices.h"

namespace lumidock {

std::optional<ApiError> require_paired(CoreState& state, const Request& request) {
    const bool paired = state.devices.with([&](const DeviceStore& store) {
        return find_paired_device(store, request.fingerprint.value) != nullptr;
    });
    if (paired) return std::nullopt;
    return ApiError::not_paired();
}

std::shared_ptr<const Router> build_router(std::shared_ptr<CoreState> state) {
    auto router = std::make_shared<Router>([state](const Request& request) { return require_paired(*state, request); });
    router->add("/pair", http::verb::post, bind_state(state, pair_device), {.guarded = false, .body = RouteBody::Collect});
    router->add("/info", http::verb::get, bind_state(state, get_info), {.guarded = true});
    router->add("/manifest", http::verb::get, bind_state(state, get_manifest), {.guarded = true});
    router->add("/uploads", http::verb::post, bind_state(state, create_upload),
                {.guarded = true, .body = RouteBody::Collect});
    router->add("/uploads/{upload_id}", http::verb::get, bind_state(state, upload_status), {.guarded = true});
    router->add("/uploads/{upload_id}", http::verb::patch, bind_state(state, upload_chunk),
                {.guarded = true, .body = RouteBody::Stream});
    return router;
}

}  // namespace lumidock
