// Pictures built in code for the tests, and how two pictures compare.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imaging/base/Bitmap.h"
#include "imaging/gifread/GifDecoder.h"

namespace testsupport {

// A colour written 0xRRGGBBAA (what PixelAt reads); alpha 0 is transparent.
using Colour = std::uint32_t;

void SetPixel(imaging::Bitmap& picture, int x, int y, Colour colour);
// A w x h picture with colour(x, y) at every pixel.
imaging::Bitmap Picture(int w, int h, const std::function<Colour(int, int)>& colour);
void Fill(imaging::Bitmap& picture, int left, int top, int w, int h, Colour colour);
// Distinct opaque colours for distinct i (an odd multiplier permutes 24-bit values).
Colour DistinctOpaque(unsigned i);

// The GIF writer's form (GifWriterForm) of a pixel's four bytes, and of every
// pixel of a picture.
imaging::Pixel WriterPixel(const std::uint8_t* rgba);
std::vector<imaging::Pixel> WriterPixels(const imaging::Bitmap& picture);

// Pictures equal pixel for pixel; fully transparent pixels are equal whatever their colour.
bool SamePicture(const imaging::Bitmap& a, const imaging::Bitmap& b);
// Mean absolute channel difference, transparent pixels counted as 0; 255 for
// pictures of different sizes.
double MeanError(const imaging::Bitmap& a, const imaging::Bitmap& b);

// For every pair of neighbouring frames of the decoder's file, the first
// pixel outside the area ChangedArea gives where the two differ, as
// "frames i and i+1 differ at (x, y) outside ..."; "" when they never do.
std::string ChangeOutsideArea(imaging::GifDecoder& decoder);

}  // namespace testsupport
