// The QR image: geometry, quiet zone, whole modules, and a decoder reading the text back.
#include "setup/qr_image.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "setup/testing/qr_decode.h"

namespace norvanta {
namespace {

TEST(QrImageTest, EncodesTheTextsBytesWithQuietZoneAndWholeModules) {
    const struct {
        const char* name;
        // A std::string rather than a C string, so that the NUL case keeps its three bytes instead
        // of ending after the first.
        std::string text;
    } cases[]{
        {"pairing URL",
         "norvanta://pair?d=eyJleHBpcmVzQXQiOjE3NjUwMDAxMjAwMDAsIm1hY0lEIjoiRTYyMUUxRjgtQzM2Qy00"
         "OTVBLTkzRkMtMEMyNDdBM0U2RTVGIiwibWFjTmFtZSI6IlN0dWRpbyJ9"},
        {"one character", "x"},
        {"UTF-8 beyond ASCII", "Werkplek van Eva — café ✓ 東京"},
        {"NUL inside", std::string("a\0b", 3)},
        {"long text, large version", std::string(1200, 'q') + "end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto qr = qrImage(c.text);
        ASSERT_TRUE(qr) << qr.error().message();
        // Versions 1 to 40 have 21 to 177 modules per side, in steps of 4.
        EXPECT_GE(qr->modules, 21u);
        EXPECT_LE(qr->modules, 177u);
        // Version v has 17 + 4v modules per side, so 21, 25 and on to 177 all leave 1 when divided
        // by 4.
        EXPECT_EQ(qr->modules % 4, 1u);
        // The 6 is the quiet zone of 3 modules on both sides and the 8 is pixels per module: 21
        // modules give (21 + 6) * 8 = 216 pixels.
        const std::size_t side = (qr->modules + 6) * 8;
        ASSERT_EQ(qr->image.width, side);
        ASSERT_EQ(qr->image.height, side);
        ASSERT_EQ(qr->image.pixels.size(), side * side);

        // Every 8 × 8 block is one colour, black or white; the quiet zone is white, and the
        // top-left finder pattern starts right inside it.
        std::size_t badBlocks = 0;
        std::size_t blackInQuietZone = 0;
        const std::size_t blocks = qr->modules + 6;
        for (std::size_t by = 0; by < blocks; ++by) {
            for (std::size_t bx = 0; bx < blocks; ++bx) {
                // The block's top-left pixel stands for the whole block; the loops below compare
                // the other pixels with it.
                const std::uint8_t first = qr->image.at(bx * 8, by * 8);
                bool uniform = first == QrImage::black || first == QrImage::white;
                for (std::size_t y = by * 8; y < by * 8 + 8; ++y) {
                    for (std::size_t x = bx * 8; x < bx * 8 + 8; ++x) {
                        uniform = uniform && qr->image.at(x, y) == first;
                    }
                }
                badBlocks += uniform ? 0 : 1;
                // With 27 blocks per side, indices 0 to 2 and 24 to 26 are quiet zone and 3 to 25
                // are code.
                const bool inQuietZone = bx < 3 || by < 3 || bx >= blocks - 3 || by >= blocks - 3;
                if (inQuietZone && first != QrImage::white) ++blackInQuietZone;
            }
        }
        EXPECT_EQ(badBlocks, 0u);
        EXPECT_EQ(blackInQuietZone, 0u);
        // Finder patterns sit in three corners and have black outer edges. Pixel 24 is the first
        // one past the 3 * 8 quiet pixels, and side - 25 is the last one before the opposite zone:
        // 191 when the side is 216.
        EXPECT_EQ(qr->image.at(24, 24), QrImage::black);
        EXPECT_EQ(qr->image.at(side - 25, 24), QrImage::black);
        EXPECT_EQ(qr->image.at(24, side - 25), QrImage::black);

        // Geometry alone would also pass for a wrong code, so the decoder has to give back the
        // same bytes.
        EXPECT_EQ(testing::decodeQr(qr->image), c.text);
    }
}

TEST(QrImageTest, LongerTextsTakeLargerCodesAndTooLongOnesFail) {
    auto small = qrImage("abc");
    auto large = qrImage(std::string(500, 'a'));
    ASSERT_TRUE(small && large);
    EXPECT_EQ(small->modules, 21u);
    EXPECT_GT(large->modules, small->modules);

    // Level M holds at most 2331 bytes, in version 40.
    auto largest = qrImage(std::string(2331, 'z'));
    ASSERT_TRUE(largest) << largest.error().message();
    EXPECT_EQ(largest->modules, 177u);
    // One byte more than the text that just fitted, so the two calls pin the limit from both
    // sides.
    auto tooLong = qrImage(std::string(2332, 'z'));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error(), make_error_code(QrCodeError::textTooLong));
    EXPECT_EQ(tooLong.error().message(), "textTooLong");
}

}  // namespace
}  // namespace norvanta
