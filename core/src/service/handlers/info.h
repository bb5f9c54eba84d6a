#pragma once

// GET "/info" and GET "/manifest": what a paired phone may know about the PC
// and about the files it has already stored from this phone. Neither changes
// anything, and reading a manifest never creates an index file.

#include <boost/asio/awaitable.hpp>

#include "http/http.h"
#include "service/api_error.h"

namespace lumidock {

struct CoreState;

inline constexpr std::string_view kManifestContentType = "application/x-ndjson; charset=utf-8";
inline constexpr std::string_view kManifestCountHeader = "x-manifest-count";

// The server name, the protocol version, the free space of the target volume
// (no reserve taken off) and the device's folder.
asio::awaitable<Answer> get_info(CoreState& state, Request& request);

// One compact JSON line ("name", "size", "hash") per index entry, in the order
// the files were stored, each ending in a line feed.
asio::awaitable<Answer> get_manifest(CoreState& state, Request& request);

}  // namespace lumidock
