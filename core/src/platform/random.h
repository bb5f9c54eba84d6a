#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lumidock::platform {

// A cryptographic random source, injected so that tests are repeatable.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;
};

// OpenSSL's generator.
RandomSource& system_random();

// Counts up from a seed; predictable on purpose, for tests only.
class SequenceRandom final : public RandomSource {
public:
    explicit SequenceRandom(std::uint8_t seed = 0) : next_(seed) {}
    void fill(std::span<std::uint8_t> out) override {
        for (auto& b : out) b = next_++;
    }

private:
    std::uint8_t next_;
};

}  // namespace lumidock::platform
