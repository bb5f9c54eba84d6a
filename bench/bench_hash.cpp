// Hashes a large file with hash_file and the same bytes from memory with the
// BLAKE3 library directly, and prints the throughput of both and their ratio.
// The file is read from the page cache (it was just written), so the ratio
// shows what reading in chunks costs over hashing alone; the goal is 0.9 or
// more. Usage: bench_hash [size in MiB, default 1024] [folder, default /tmp]

#include <blake3.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "store/hash.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const std::size_t size = mib * 1024 * 1024;
    if (size == 0) {
        std::fprintf(stderr, "size must be at least 1 MiB\n");
        return 2;
    }

    std::vector<std::uint64_t> words(size / sizeof(std::uint64_t));
    std::mt19937_64 gen(42);
    for (auto& w : words) w = gen();
    const auto* bytes = reinterpret_cast<const char*>(words.data());

    const fs::path file = folder / ("lumidock-bench-hash-" + std::to_string(::getpid()));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes, static_cast<std::streamsize>(size));
        if (!out) {
            std::fprintf(stderr, "could not write %s\n", file.c_str());
            return 1;
        }
    }

    // Best of three runs each, after one warm-up read of the file.
    (void)lumidock::hash_file(file);
    double file_best = 1e100, memory_best = 1e100;
    std::string file_hash, memory_hash;
    for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        auto hashed = lumidock::hash_file(file);
        file_best = std::min(file_best, seconds_since(start));
        if (!hashed) {
            std::fprintf(stderr, "hash_file failed: %s\n", hashed.error().text().c_str());
            fs::remove(file);
            return 1;
        }
        file_hash = *hashed;

        start = Clock::now();
        blake3_hasher hasher;
        blake3_hasher_init(&hasher);
        blake3_hasher_update(&hasher, bytes, size);
        std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
        blake3_hasher_finalize(&hasher, digest.data(), digest.size());
        memory_best = std::min(memory_best, seconds_since(start));
        memory_hash = lumidock::base64url_encode(digest);
    }
    fs::remove(file);

    if (file_hash != memory_hash) {
        std::fprintf(stderr, "hashes differ: %s %s\n", file_hash.c_str(), memory_hash.c_str());
        return 1;
    }
    const double gib = static_cast<double>(size) / (1024.0 * 1024.0 * 1024.0);
    const double ratio = memory_best / file_best;
    std::printf("size            %zu MiB\n", mib);
    std::printf("hash_file       %.3f s  %.2f GiB/s\n", file_best, gib / file_best);
    std::printf("memory (BLAKE3) %.3f s  %.2f GiB/s\n", memory_best, gib / memory_best);
    std::printf("ratio           %.3f (goal >= 0.9)\n", ratio);
    return 0;
}
