#include <qrcodegen/qrcodegen.hpp>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "service/pairing.h"

namespace lumidock {
namespace {

constexpr int kQuietZone = 4;
constexpr int kMinimumPixels = 320;
constexpr std::string_view kDarkColour = "#111111";
constexpr std::string_view kLightColour = "#ffffff";

std::string svg_document(const qrcodegen::QrCode& code) {
    const int side = code.getSize() + 2 * kQuietZone;
    const int module = std::max(1, (kMinimumPixels + side - 1) / side);
    const int pixels = module * side;

    std::string path;
    for (int y = 0; y < code.getSize(); ++y) {
        for (int x = 0; x < code.getSize(); ++x) {
            if (!code.getModule(x, y)) continue;
            if (!path.empty()) path += ' ';
            path += fmt::format("M{},{}h{}v{}h-{}z", (x + kQuietZone) * module, (y + kQuietZone) * module, module,
                                module, module);
        }
    }

    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
        "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">\n"
        "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"{1}\"/>\n"
        "<path d=\"{2}\" fill=\"{3}\"/>\n"
        "</svg>\n",
        pixels, kLightColour, path, kDarkColour);
}

}  // namespace

std::expected<std::string, std::string> render_qr_svg(const PairingPayload& payload, std::string_view pair_page_url) {
    const std::string url = build_pair_url(payload, pair_page_url);
    try {
        // Exactly level M: qrcodegen would otherwise raise the level
        // whenever the data still fits the chosen version.
        const auto segments = qrcodegen::QrSegment::makeSegments(url.c_str());
        const auto code = qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM,
                                                            qrcodegen::QrCode::MIN_VERSION,
                                                            qrcodegen::QrCode::MAX_VERSION, -1, /*boostEcl=*/false);
        return svg_document(code);
    } catch (const qrcodegen::data_too_long& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace lumidock
