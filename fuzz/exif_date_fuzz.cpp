// The content of an uploaded file, whose EXIF date decides its folder: any
// bytes a phone sends (a damaged or hostile JPEG, HEIF, PNG or WebP) must
// give a date in range or none, without a fault.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "store/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Never destroyed, so that the clean-up at exit can still name it.
    static const std::filesystem::path* file = [] {
        const auto* path = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                                     ("lumidock-exif-fuzz-" + std::to_string(::getpid())));
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove(*file, ignored);
        });
        return path;
    }();
    {
        std::ofstream out(*file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto date = lumidock::read_exif_date(*file);
    if (date && (date->year < 1900 || date->year > 9999 || date->month < 1 || date->month > 12 || date->day < 1 ||
                 date->day > 31))
        __builtin_trap();
    return 0;
}
