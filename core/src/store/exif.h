#pragma once

#include <filesystem>
#include <optional>

#include "store/date_time.h"

namespace lumidock {

// The EXIF date of a JPEG, HEIF, PNG or WebP file: DateTimeOriginal, else
// the primary image's DateTime. The format is recognised by content (files
// waiting in the temporary folder have no extension). None when the file can
// not be read, is of another format, or has neither field.
std::optional<CalendarDate> read_exif_date(const std::filesystem::path& file);

}  // namespace lumidock
