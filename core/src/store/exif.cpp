#include "store/exif.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <libheif/heif.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#pragma GCC diagnostic pop

#include "store/dates.h"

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
    return type == Exiv2::ImageType::jpeg || type == Exiv2::ImageType::png || type == Exiv2::ImageType::webp;
}

// An EXIF block larger than this is no phone's; its date is not looked for.
constexpr std::size_t kMaxHeifExifBytes = 4 * 1024 * 1024;

struct HeifContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HeifHandleRelease {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};

// The TIFF-structured EXIF data of a HEIF file's primary image. Exiv2 0.27
// reads the item location only in the base-offset form; libheif resolves
// both that and the extent-offset form (which exiftool writes).
std::optional<std::vector<std::uint8_t>> heif_exif_block(const std::filesystem::path& file) {
    std::unique_ptr<heif_context, HeifContextFree> context(heif_context_alloc());
    if (!context) return std::nullopt;
    if (heif_context_read_from_file(context.get(), file.c_str(), nullptr).code != heif_error_Ok) return std::nullopt;
    heif_image_handle* raw_handle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &raw_handle).code != heif_error_Ok) return std::nullopt;
    std::unique_ptr<heif_image_handle, HeifHandleRelease> handle(raw_handle);

    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) != 1) return std::nullopt;
    const std::size_t size = heif_image_handle_get_metadata_size(handle.get(), id);
    if (size < 4 || size > kMaxHeifExifBytes) return std::nullopt;
    std::vector<std::uint8_t> item(size);
    if (heif_image_handle_get_metadata(handle.get(), id, item.data()).code != heif_error_Ok) return std::nullopt;

    // The item starts with the big-endian offset from its fifth byte to the
    // TIFF header (0, or 6 when "Exif\0\0" comes first).
    const std::uint32_t offset = (std::uint32_t{item[0]} << 24) | (std::uint32_t{item[1]} << 16) |
                                 (std::uint32_t{item[2]} << 8) | std::uint32_t{item[3]};
    if (offset >= size - 4) return std::nullopt;
    item.erase(item.begin(), item.begin() + 4 + offset);
    return item;
}

std::optional<CalendarDate> date_of(const Exiv2::ExifData& exif) {
    auto field = exif.findKey(Exiv2::ExifKey("Exif.Photo.DateTimeOriginal"));
    if (field == exif.end()) field = exif.findKey(Exiv2::ExifKey("Exif.Image.DateTime"));
    if (field == exif.end()) return std::nullopt;
    return parse_date_prefix(field->toString());
}

}  // namespace

std::optional<CalendarDate> read_exif_date(const std::filesystem::path& file) {
    init_exiv2_once();
    try {
        auto image = Exiv2::ImageFactory::open(file.string());
        if (image.get() == nullptr) return std::nullopt;
        if (image->imageType() == Exiv2::ImageType::bmff) {
            image.reset();
            const auto block = heif_exif_block(file);
            if (!block) return std::nullopt;
            Exiv2::ExifData exif;
            Exiv2::ExifParser::decode(exif, block->data(), static_cast<std::uint32_t>(block->size()));
            return date_of(exif);
        }
        if (!is_supported_container(image->imageType())) return std::nullopt;
        image->readMetadata();
        return date_of(image->exifData());
    } catch (...) {
        // Exiv2 reports unreadable and malformed files by throwing.
        return std::nullopt;
    }
}

}  // namespace lumidock
