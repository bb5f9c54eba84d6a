#include "storage/exif.h"

#include <mutex>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#pragma GCC diagnostic pop

#include "storage/dates.h"

namespace lumidock {
namespace {

void init_exiv2_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The XMP toolkit's set-up is not thread-safe; doing it here keeps
        // concurrent readers from racing into it.
        Exiv2::XmpParser::initialize();
        Exiv2::enableBMFF(true);
        // Damaged files are normal input here; they only mean "no date".
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
    });
}

// Only the containers that phones write are handed to the parser; the many
// other formats the library knows add parsing risk and no dates we need.
bool is_supported_container(int type) {
    return type == Exiv2::ImageType::jpeg || type == Exiv2::ImageType::png || type == Exiv2::ImageType::webp ||
           type == Exiv2::ImageType::bmff;
}

}  // namespace

std::optional<CalendarDate> read_exif_date(const std::filesystem::path& file) {
    init_exiv2_once();
    try {
        auto image = Exiv2::ImageFactory::open(file.string());
        if (image.get() == nullptr || !is_supported_container(image->imageType())) return std::nullopt;
        image->readMetadata();
        const Exiv2::ExifData& exif = image->exifData();
        auto field = exif.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"));
        if (field == exif.end()) field = exif.findKey(Exiv2::ExifKey("Exif.Image.DateTime"));
        if (field == exif.end()) return std::nullopt;
        return parse_date_prefix(field->toString());
    } catch (...) {
        // Exiv2 reports unreadable and malformed files by throwing.
        return std::nullopt;
    }
}

}  // namespace lumidock
