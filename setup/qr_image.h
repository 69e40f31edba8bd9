// qrImage: the pairing code (and any other text) as a QR code bitmap, ready to show.
//
// A pure function: no state, no platform, callable from any thread. The image is the QR code of
// the text's UTF-8 bytes at error-correction level M, with a white quiet zone of 3 modules on
// every side and 8 pixels per module, as 8-bit grey pixels (0 black, 255 white). The views turn
// it into whatever their toolkit draws; nothing here depends on one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvanta {

enum class QrCodeError {
    // The text does not fit in the largest QR code at level M.
    textTooLong = 1,
};

template <>
struct ErrorCaseNames<QrCodeError> {
    static constexpr const char* category = "QrCodeError";
    static constexpr std::array names{"textTooLong"};
};

// A grey bitmap, row-major, one byte per pixel, no padding between rows.
struct GreyImage {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> pixels;

    std::uint8_t at(std::size_t x, std::size_t y) const { return pixels[y * width + x]; }

    friend bool operator==(const GreyImage&, const GreyImage&) = default;
};

struct QrImage {
    static constexpr std::size_t quietZoneModules = 3;
    static constexpr std::size_t pixelsPerModule = 8;
    static constexpr std::uint8_t black = 0;
    static constexpr std::uint8_t white = 255;

    // Modules along one side of the code itself, without the quiet zone.
    std::size_t modules = 0;
    GreyImage image;
};

// The QR code of `text`. Fails with textTooLong when it does not fit; any other failure of the
// generator (out of memory) comes as its errno, unchanged.
Result<QrImage> qrImage(std::string_view text);

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::QrCodeError)
