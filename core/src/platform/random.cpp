#include "platform/random.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace lumidock::platform {
namespace {

class OpenSslRandom final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override {
        // A failing system generator leaves no safe way on: tokens and ids
        // must never be predictable.
        if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
    }
};

}  // namespace

RandomSource& system_random() {
    static OpenSslRandom random;
    return random;
}

}  // namespace lumidock::platform
