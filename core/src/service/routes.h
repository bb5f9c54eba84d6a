#pragma once

#include <memory>
#include <optional>

#include "http/http.h"
#include "service/api_error.h"
#include "service/router.h"

namespace lumidock {

struct CoreState;

// The phone-facing API over `state`: "/pair" unguarded, every other route
// behind `require_paired`, unknown paths 404. Built once per server start; each
// handler module adds its route here.
std::shared_ptr<const Router> build_router(std::shared_ptr<CoreState> state);

// Admits a request whose ClientFingerprint belongs to a paired device;
// otherwise 403 "not_paired". Holds the devices lock only for the lookup.
std::optional<ApiError> require_paired(CoreState& state, const Request& request);

}  // namespace lumidock
