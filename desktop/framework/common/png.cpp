#include <cstring>
#include <png.h>

#include "lumidock/framework/application.h"

namespace lumidock::framework {

std::expected<RgbaImage, std::string> decode_png(const std::uint8_t* data, std::size_t size) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) {
        return std::unexpected(std::string("png: ") + image.message);
    }
    // libpng's simplified API reduces 16-bit samples and expands palettes and
    // grey images; the sRGB output matches what the tray and windows expect.
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        std::string message = std::string("png: ") + image.message;
        png_image_free(&image);
        return std::unexpected(message);
    }
    return out;
}

}  // namespace lumidock::framework
