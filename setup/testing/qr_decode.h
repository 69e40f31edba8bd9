// Reads QR codes back with a real decoder (libzbar), as a phone's camera would.
#pragma once

#include <zbar.h>

#include <memory>
#include <optional>
#include <string>

#include "setup/qr_image.h"

namespace norvanta::testing {

// The text of the single QR code a decoder finds in the image, as raw bytes; nothing when it
// finds none or more than one.
inline std::optional<std::string> decodeQr(const GreyImage& image) {
    using namespace zbar;
    std::unique_ptr<zbar_image_scanner_t, decltype(&zbar_image_scanner_destroy)> scanner(
        zbar_image_scanner_create(), &zbar_image_scanner_destroy);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    // The bytes as encoded, without a guess at their character set.
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    std::unique_ptr<zbar_image_t, decltype(&zbar_image_destroy)> zimage(zbar_image_create(),
                                                                        &zbar_image_destroy);
    zbar_image_set_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(zimage.get(), static_cast<unsigned>(image.width),
                        static_cast<unsigned>(image.height));
    zbar_image_set_data(zimage.get(), image.pixels.data(), image.pixels.size(), nullptr);
    if (zbar_scan_image(scanner.get(), zimage.get()) != 1) return std::nullopt;
    const zbar_symbol_t* symbol = zbar_image_first_symbol(zimage.get());
    return std::string(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
}

}  // namespace norvanta::testing
