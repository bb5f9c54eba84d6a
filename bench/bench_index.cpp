// The cost of one save of a device's index, which rewrites the whole file in
// compact form after every stored file: rendering the JSON text and the
// replace-by-move write (with its syncs), at 2,000 and 20,000 entries (or
// the counts given). Usage: bench_index [folder, default /tmp] [entries...]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "store/index.h"
#include "store/json_record.h"
#include "store/record_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Entries as a phone's camera roll gives them: distinct names and hashes,
// a month folder, an EXIF date, now and then an album.
lumidock::IndexEntry entry(std::size_t i, const fs::path& target) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%05zu.jpg", i);
    std::string hash(43, 'A');
    for (std::size_t k = 0, v = i * 2654435761u; k < 12; ++k, v /= 7) hash[k] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"[v % 32];
    lumidock::IndexEntry e;
    e.name = name;
    e.size = 2'000'000 + i;
    e.hash = hash;
    e.stored_path = target / "Anna's Pixel 7" / "2023" / "2023-07" / name;
    e.capture_time = "2023-07-14T10:22:33+02:00";
    if (i % 10 == 0) e.album = "Urlaub";
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    std::vector<std::size_t> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::strtoull(argv[i], nullptr, 10));
    if (counts.empty()) counts = {2000, 20000};

    const fs::path folder = base / ("lumidock-bench-index-" + std::to_string(::getpid()));
    fs::create_directories(folder / "index");
    const std::string fingerprint(43, 'f');
    for (const std::size_t count : counts) {
        lumidock::IndexStore store(folder / "index");
        auto& list = store.devices[fingerprint];
        for (std::size_t i = 0; i + 1 < count; ++i) list.push_back(entry(i, "/home/anna/Bilder/Lumidock"));
        if (!lumidock::save_device_index(store, fingerprint)) {
            std::fprintf(stderr, "could not write the index in %s\n", folder.c_str());
            return 1;
        }

        constexpr int kRuns = 15;
        std::vector<double> render_ms, write_ms, add_ms;
        std::size_t bytes = 0;
        const lumidock::DeviceIndex whole{list};
        std::string text;  // reused, as a save reuses its buffer
        for (int run = 0; run < kRuns; ++run) {
            auto start = Clock::now();
            (void)lumidock::json::render_into(text, whole, lumidock::device_index_codec(), lumidock::json::Style::Compact);
            render_ms.push_back(ms_since(start));
            bytes = text.size();
            start = Clock::now();
            (void)lumidock::write_atomic(folder / "index" / "copy.json", text);
            write_ms.push_back(ms_since(start));
        }
        // The real operation: one more entry, the whole file saved.
        for (int run = 0; run < kRuns; ++run) {
            auto& entries = store.devices[fingerprint];
            if (entries.size() >= count) entries.pop_back();
            const auto start = Clock::now();
            if (!lumidock::add_index_entry(store, fingerprint, entry(count + static_cast<std::size_t>(run), "/x"))) {
                std::fprintf(stderr, "add_index_entry failed\n");
                return 1;
            }
            add_ms.push_back(ms_since(start));
        }
        std::printf("%6zu entries, %8zu bytes: render %7.2f ms, write with syncs %7.2f ms, add_index_entry %7.2f ms"
                    " (medians of %d)\n",
                    count, bytes, median(render_ms), median(write_ms), median(add_ms), kRuns);
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
