/*
 * Builds RGBA test bitmaps from packed colours and compares bitmaps with each other. Picture and
 * Fill both write through SetPixel, which alone splits a colour into its bytes. The comparisons
 * treat two pixels of alpha 0 as equal, whatever colour bytes lie beneath. ChangeOutsideArea steps
 * a decoder through its frames in ascending order and holds on to the previous frame to compare it
 * with the current one.
 */
#include "Pictures.h"

#include <cstdlib>
#include <cstring>

#include "TestSupport.h"
#include "imaging/gifwrite/GifWriter.h"

namespace testsupport {

// Stores the top byte first: 0x11223344 becomes the bytes 11 22 33 44, the order PixelAt packs
// again. x and y must lie inside the picture, as the address is computed straight from them.
void SetPixel(imaging::Bitmap& picture, int x, int y, Colour colour) {
    std::uint8_t* p = picture.Row(y) + static_cast<std::size_t>(x) * 4;
    p[0] = static_cast<std::uint8_t>(colour >> 24);
    p[1] = static_cast<std::uint8_t>(colour >> 16);
    p[2] = static_cast<std::uint8_t>(colour >> 8);
    p[3] = static_cast<std::uint8_t>(colour);
}

imaging::Bitmap Picture(int w, int h, const std::function<Colour(int, int)>& colour) {
    imaging::Bitmap picture(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) SetPixel(picture, x, y, colour(x, y));
    return picture;
}

void Fill(imaging::Bitmap& picture, int left, int top, int w, int h, Colour colour) {
    for (int y = top; y < top + h; ++y)
        for (int x = left; x < left + w; ++x) SetPixel(picture, x, y, colour);
}

// Only the low 24 bits of the product survive, so i and i + 2^24 share a colour. i = 0 gives
// opaque black, 0x000000FF, and i = 1 gives 0x3779B1FF.
Colour DistinctOpaque(unsigned i) { return (((i * 0x9E3779B1u) & 0xFFFFFFu) << 8) | 0xFFu; }

imaging::Pixel WriterPixel(const std::uint8_t* rgba) {
    return imaging::GifWriterForm(imaging::LoadPixel(rgba));
}

std::vector<imaging::Pixel> WriterPixels(const imaging::Bitmap& picture) {
    std::vector<imaging::Pixel> out(picture.ByteSize() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = WriterPixel(picture.Data() + i * 4);
    return out;
}

bool SamePicture(const imaging::Bitmap& a, const imaging::Bitmap& b) {
    // Sizes are settled first because the loops below read b's rows within a's bounds.
    if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
    for (int y = 0; y < a.Height(); ++y) {
        const std::uint8_t* pa = a.Row(y);
        const std::uint8_t* pb = b.Row(y);
        for (int x = 0; x < a.Width() * 4; x += 4) {
            // A clear pixel against a visible one does not stop here; it goes on to the compare,
            // where the alpha bytes differ.
            if (pa[x + 3] == 0 && pb[x + 3] == 0) continue;
            if (std::memcmp(pa + x, pb + x, 4) != 0) return false;
        }
    }
    return true;
}

double MeanError(const imaging::Bitmap& a, const imaging::Bitmap& b) {
    // Empty pictures return 255 as well, which keeps the division at the end from dividing by
    // zero.
    if (a.Width() != b.Width() || a.Height() != b.Height() || a.ByteSize() == 0) return 255.0;
    double sum = 0;
    for (std::size_t i = 0; i < a.ByteSize(); i += 4) {
        const bool clearA = a.Data()[i + 3] == 0;
        const bool clearB = b.Data()[i + 3] == 0;
        for (int c = 0; c < 4; ++c) {
            const int va = clearA ? 0 : a.Data()[i + static_cast<std::size_t>(c)];
            const int vb = clearB ? 0 : b.Data()[i + static_cast<std::size_t>(c)];
            sum += std::abs(va - vb);
        }
    }
    // The divisor is bytes, not pixels. With two pixels, one equal and one opaque white against
    // clear, the sum is 4 * 255 = 1020 and the mean 1020 / 8 = 127.5.
    return sum / static_cast<double>(a.ByteSize());
}

std::string ChangeOutsideArea(imaging::GifDecoder& decoder) {
    const std::uint32_t count = decoder.GetFrameCount(imaging::FrameDimensionTime);
    imaging::Bitmap before;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (testsupport::ErrorOf([&] { decoder.SelectActiveFrame(imaging::FrameDimensionTime, i); }))
            return "frame " + std::to_string(i) + " cannot be composed";
        const imaging::Bitmap& now = decoder.ActiveFrame();
        if (i > 0) {
            const imaging::FrameRect area = decoder.ChangedArea(i - 1, i);
            if (decoder.ChangedArea(i, i - 1) != area) return "the area depends on the direction";
            for (int y = 0; y < now.Height(); ++y)
                for (int x = 0; x < now.Width(); ++x) {
                    // The area is half open: left 2 with width 3 holds x = 2, 3 and 4. A width or
                    // height of 0 holds nothing, so then any difference at all is reported.
                    const bool inside = x >= area.left && x < area.left + area.width && y >= area.top &&
                                        y < area.top + area.height;
                    const std::uint8_t* a = before.Row(y) + 4 * x;
                    const std::uint8_t* b = now.Row(y) + 4 * x;
                    const bool same = (a[3] == 0 && b[3] == 0) || std::memcmp(a, b, 4) == 0;
                    if (!inside && !same)
                        return "frames " + std::to_string(i - 1) + " and " + std::to_string(i) +
                               " differ at (" + std::to_string(x) + ", " + std::to_string(y) + ") outside " +
                               std::to_string(area.left) + "," + std::to_string(area.top) + " " +
                               std::to_string(area.width) + "x" + std::to_string(area.height);
                }
        }
        // Kept for the next round; at i = 0 nothing has been stored yet, which is why the
        // comparison above needs i > 0.
        before = now;
    }
    return {};
}

}  // namespace testsupport
