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

// Whether the module at (x, y) of the code with its quiet zone is dark;
// everything outside the code is light.
bool dark_with_quiet_zone(const qrcodegen::QrCode& code, int x, int y) {
    x -= kQuietZone;
    y -= kQuietZone;
    return x >= 0 && y >= 0 && x < code.getSize() && y < code.getSize() && code.getModule(x, y);
}

std::string text_document(const qrcodegen::QrCode& code, TerminalColours colours) {
    // Black on white, with bright white where the terminal knows it (one
    // that does not keeps the plain white before it).
    constexpr std::string_view kBlackOnWhite = "\x1b[0;30;47;107m";
    constexpr std::string_view kReset = "\x1b[0m";
    const int side = code.getSize() + 2 * kQuietZone;
    std::string text;
    for (int y = 0; y < side; y += 2) {
        if (colours == TerminalColours::BlackOnWhite) text += kBlackOnWhite;
        for (int x = 0; x < side; ++x) {
            const bool upper = dark_with_quiet_zone(code, x, y);
            // An odd number of rows leaves the last lower half in the quiet
            // zone's light.
            const bool lower = dark_with_quiet_zone(code, x, y + 1);
            text += upper ? (lower ? "\u2588" : "\u2580") : (lower ? "\u2584" : " ");
        }
        // The colours end before the line does, so that the ground never
        // runs on into the rest of the terminal line.
        if (colours == TerminalColours::BlackOnWhite) text += kReset;
        text += '\n';
    }
    return text;
}

std::expected<qrcodegen::QrCode, std::string> encode_pair_url(const PairingPayload& payload,
                                                              std::string_view pair_page_url) {
    const std::string url = build_pair_url(payload, pair_page_url);
    try {
        // Exactly level M: qrcodegen would otherwise raise the level
        // whenever the data still fits the chosen version.
        const auto segments = qrcodegen::QrSegment::makeSegments(url.c_str());
        return qrcodegen::QrCode::encodeSegments(segments, qrcodegen::QrCode::Ecc::MEDIUM,
                                                 qrcodegen::QrCode::MIN_VERSION, qrcodegen::QrCode::MAX_VERSION, -1,
                                                 /*boostEcl=*/false);
    } catch (const qrcodegen::data_too_long& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::expected<std::string, std::string> render_qr_svg(const PairingPayload& payload, std::string_view pair_page_url) {
    auto code = encode_pair_url(payload, pair_page_url);
    if (!code) return std::unexpected(std::move(code.error()));
    return svg_document(*code);
}

std::expected<std::string, std::string> render_qr_text(const PairingPayload& payload, TerminalColours colours,
                                                       std::string_view pair_page_url) {
    auto code = encode_pair_url(payload, pair_page_url);
    if (!code) return std::unexpected(std::move(code.error()));
    return text_document(*code, colours);
}

}  // namespace lumidock
