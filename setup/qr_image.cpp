#include "setup/qr_image.h"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace norvanta {

Result<QrImage> qrImage(std::string_view text) {
    // 8-bit mode takes the bytes as they are; the size is passed, so an embedded NUL is data.
    errno = 0;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()),
                          reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code) {
        const int error = errno;
        if (error == ERANGE) return fail(QrCodeError::textTooLong);
        return fail(std::error_code(error != 0 ? error : ENOMEM, std::generic_category()));
    }

    QrImage out;
    out.modules = static_cast<std::size_t>(code->width);
    const std::size_t side = (out.modules + 2 * QrImage::quietZoneModules);
    const std::size_t pixels = side * QrImage::pixelsPerModule;
    out.image.width = pixels;
    out.image.height = pixels;
    out.image.pixels.assign(pixels * pixels, QrImage::white);
    for (std::size_t y = 0; y < out.modules; ++y) {
        for (std::size_t x = 0; x < out.modules; ++x) {
            // Bit 0 of each module byte is its colour; the other bits describe its role.
            if ((code->data[y * out.modules + x] & 1) == 0) continue;
            const std::size_t left = (x + QrImage::quietZoneModules) * QrImage::pixelsPerModule;
            const std::size_t top = (y + QrImage::quietZoneModules) * QrImage::pixelsPerModule;
            for (std::size_t row = top; row < top + QrImage::pixelsPerModule; ++row) {
                auto first =
                    out.image.pixels.begin() + static_cast<std::ptrdiff_t>(row * pixels + left);
                std::fill(first, first + QrImage::pixelsPerModule, QrImage::black);
            }
        }
    }
    return out;
}

}  // namespace norvanta
