/*
 * Compares the bitmap of a generated QR code with the matrix that libqrencode gives for the same
 * bytes, sampling one pixel at the centre of each module. The area around the matrix must be
 * white, and a second call must give equal pixels. Texts and sizes that cannot make a code must
 * give an empty result.
 */
#include "sharelink/qr_code.hpp"

#include <gtest/gtest.h>
#include <qrencode.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace quarn {
namespace {

// Lets unique_ptr release the encoder's C object, also when an ASSERT leaves the test early.
struct QRCaseFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

struct QRCase {
    std::string text;
    double size;
};

class QRCodePixelsTest : public ::testing::TestWithParam<QRCase> {};

TEST_P(QRCodePixelsTest, EachModuleCentreMatchesTheEncodersMatrixInsideAWhiteQuietZone) {
    const auto& param = GetParam();
    const auto image = makeQRCode(param.text, param.size);
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->bitmap);
    const auto& bitmap = *image->bitmap;
    const auto pixels = static_cast<std::size_t>(std::llround(param.size));
    ASSERT_EQ(bitmap.width, pixels);
    ASSERT_EQ(bitmap.height, pixels);
    EXPECT_EQ(bitmap.pointSize, (platform::ui::Size{param.size, param.size}));
    for (const auto value : bitmap.pixels) {
        ASSERT_TRUE(value == 0 || value == 255) << "only black or white";
    }

    // The length is passed explicitly, so a NUL byte inside the text is encoded too; version 0
    // lets the library pick the smallest version that fits.
    const std::unique_ptr<QRcode, QRCaseFree> expected(
        QRcode_encodeData(static_cast<int>(param.text.size()),
                          reinterpret_cast<const unsigned char*>(param.text.data()), 0, QR_ECLEVEL_M));
    ASSERT_TRUE(expected);
    const int modules = expected->width;
    const int total = modules + 2 * kQRQuietZoneModules;
    const double modulePixels = static_cast<double>(pixels) / total;
    // Sampling the centre keeps clear of module edges, which fall between pixels when the size is
    // no multiple of the module count. At 2 pixels a module, module 0 is read at pixel 1.
    const auto centre = [&](int module) { return static_cast<std::size_t>((module + 0.5) * modulePixels); };
    for (int y = 0; y < total; ++y) {
        for (int x = 0; x < total; ++x) {
            const int mx = x - kQRQuietZoneModules;
            const int my = y - kQRQuietZoneModules;
            const bool inCode = mx >= 0 && my >= 0 && mx < modules && my < modules;
            // libqrencode keeps the colour in the lowest bit of each byte, 1 for dark; the other
            // bits describe the module's role and must be masked off.
            const bool dark = inCode && (expected->data[my * modules + mx] & 1) != 0;
            ASSERT_EQ(bitmap.at(centre(x), centre(y)), dark ? 0 : 255) << "module " << x << "," << y;
        }
    }
    // The outermost rows and columns are quiet zone.
    for (std::size_t p = 0; p < pixels; ++p) {
        ASSERT_EQ(bitmap.at(p, 0), 255);
        ASSERT_EQ(bitmap.at(0, p), 255);
        ASSERT_EQ(bitmap.at(p, pixels - 1), 255);
        ASSERT_EQ(bitmap.at(pixels - 1, p), 255);
    }

    const auto again = makeQRCode(param.text, param.size);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->bitmap, bitmap) << "the same input gives the same pixels";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QRCodePixelsTest,
    ::testing::Values(QRCase{"https://share.example.test/s/AbC123", 250},
                      QRCase{"https://share.example.test/s/AbC123", 500},
                      QRCase{"https://share.example.test/s/" + std::string(300, 'x'), 1000},
                      QRCase{std::string("a\0b", 3), 60}, QRCase{"\xC3\xA9t\xC3\xA9", 64}));

TEST(QRCodeRefusalTest, GivesNothingForAnEmptyOrTooLongTextOrAnUnusableSize) {
    EXPECT_FALSE(makeQRCode("", 250));
    EXPECT_FALSE(makeQRCode(std::string(3000, 'x'), 250)) << "beyond the largest version at level M";
    for (const double size : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), 1e9}) {
        EXPECT_FALSE(makeQRCode("x", size)) << size;
    }
    // 0.25 rounds to zero pixels, so plain rounding is not enough to decide whether a size is
    // usable.
    EXPECT_TRUE(makeQRCode("x", 0.25)) << "a finite size above 0 gives a code";
}

}  // namespace
}  // namespace quarn
