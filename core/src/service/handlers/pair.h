#pragma once

// POST "/pair": admits a phone with the single-use token of a pairing offer.

#include <boost/asio/awaitable.hpp>

#include "http/http.h"
#include "service/api_error.h"

namespace lumidock {

struct CoreState;

// Reads the collected body as a PairRequest. A phone already paired gets its
// names back without a token; otherwise the token is used up, the phone is
// recorded under its certificate's fingerprint (taking over the index of an
// earlier pairing under the same folder name), and "device_paired" is sent.
asio::awaitable<Answer> pair_device(CoreState& state, Request& request);

}  // namespace lumidock
