// The LZW encoder against a plain dictionary walk: the same bytes for every
// kind of index stream (long runs take a shortcut through the table), and
// the decoder gives the indices back; the encodings that may choose among
// indices choose only what they may.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "imaging/gifread/GifLzwDecoder.h"
#include "imaging/gifwrite/GifLzwEncoder.h"
#include "imaging/gifwrite/NearestColour.h"

namespace {

// GIF LZW as the format describes it: longest known string, a new code for
// it plus the next index, widths growing with the codes, a clear when the
// table is full (at code 4093, where lossy LZW encoders clear it); but a full
// table whose building took 64 pixels a code or
// more is kept (no new codes) while every 64 codes cover at least as many
// pixels a code as its building did. Sub-blocks as the file holds them.
//
// With a second index per pixel (choosing): the index that repeats the one
// chosen for the pixel before is tried first, the other when the first
// does not continue the string; a new code is made with the first.
std::vector<std::uint8_t> ChoosingLzw(const std::vector<std::uint8_t>& indices,
                                      const std::vector<std::uint8_t>& orIndices, int minCodeSize,
                                      bool mayKeep = true) {
    const std::uint32_t clear = 1u << minCodeSize;
    std::map<std::pair<std::uint32_t, std::uint8_t>, std::uint32_t> table;
    std::uint32_t next = clear + 2;
    int width = minCodeSize + 1;
    std::vector<std::uint8_t> packed;
    std::uint64_t bits = 0;
    int count = 0;
    auto put = [&](std::uint32_t code) {
        bits |= static_cast<std::uint64_t>(code) << count;
        count += width;
        while (count >= 8) {
            packed.push_back(static_cast<std::uint8_t>(bits));
            bits >>= 8;
            count -= 8;
        }
    };
    put(clear);
    bool kept = false;
    std::size_t start = 0;
    std::size_t builtCodes = 0;
    std::size_t builtPixels = 0;
    std::size_t windowCodes = 0;
    std::size_t windowStart = 0;
    std::uint32_t prefix = indices.empty() ? 0 : indices[0];
    std::uint8_t last = indices.empty() ? 0 : indices[0];
    for (std::size_t i = 1; i < indices.size(); ++i) {
        std::uint8_t first = indices[i];
        std::uint8_t second = orIndices[i];
        if (second == last) std::swap(first, second);
        auto found = table.find({prefix, first});
        last = first;
        if (found == table.end() && second != first) {
            found = table.find({prefix, second});
            if (found != table.end()) last = second;
        }
        if (found != table.end()) {
            prefix = found->second;
            continue;
        }
        put(prefix);
        auto restart = [&] {
            put(clear);
            table.clear();
            next = clear + 2;
            width = minCodeSize + 1;
            kept = false;
            start = i;
        };
        if (kept) {
            if (++windowCodes == 64) {
                if ((i - windowStart) * builtCodes >= builtPixels * 64) {
                    windowCodes = 0;
                    windowStart = i;
                } else {
                    restart();
                }
            }
        } else {
            if (next >= (1u << width)) ++width;
            if (next >= 4093) {
                builtCodes = 4093 - (clear + 2) + 1;
                builtPixels = i - start;
                if (mayKeep && builtPixels >= 64 * builtCodes) {
                    kept = true;
                    windowCodes = 0;
                    windowStart = i;
                } else {
                    restart();
                }
            } else {
                table[{prefix, first}] = next++;
            }
        }
        prefix = first;
    }
    if (!indices.empty()) {
        put(prefix);
        if (!kept && next >= (1u << width)) ++width;
    }
    put(clear + 1);
    if (count > 0) packed.push_back(static_cast<std::uint8_t>(bits));
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(minCodeSize)};
    for (std::size_t done = 0; done < packed.size();) {
        const std::size_t n = std::min<std::size_t>(255, packed.size() - done);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), packed.begin() + static_cast<std::ptrdiff_t>(done),
                   packed.begin() + static_cast<std::ptrdiff_t>(done + n));
        done += n;
    }
    out.push_back(0);
    return out;
}

std::vector<std::uint8_t> PlainLzw(const std::vector<std::uint8_t>& indices, int minCodeSize,
                                   bool mayKeep = true) {
    return ChoosingLzw(indices, indices, minCodeSize, mayKeep);
}

std::vector<std::uint8_t> Decoded(const std::vector<std::uint8_t>& data, std::size_t count) {
    std::vector<std::uint8_t> out(count + imaging::GifLzwDecoder::kSlack);
    imaging::GifLzwDecoder lzw;
    lzw.Reset(data.at(0), out.data(), count);
    for (std::size_t at = 1; at < data.size() && data[at] != 0 && !lzw.Done(); at += 1 + data[at])
        lzw.Feed(data.data() + at + 1, data[at]);
    out.resize(lzw.Produced());
    return out;
}

// The same, through the decoder's other way: small chunks handed to a sink,
// strings rebuilt from the table. Takes at most limit pixels.
std::vector<std::uint8_t> DecodedThroughSink(const std::vector<std::uint8_t>& data, std::size_t limit) {
    std::vector<std::uint8_t> out;
    const auto sink = [&out, limit](const std::uint8_t* pixels, std::size_t count) {
        out.insert(out.end(), pixels, pixels + std::min(count, limit - out.size()));
        return out.size() < limit;
    };
    imaging::GifLzwDecoder lzw;
    lzw.Reset(data.at(0));
    for (std::size_t at = 1; at < data.size() && data[at] != 0 && !lzw.Done(); at += 1 + data[at])
        lzw.Feed(data.data() + at + 1, std::min<std::size_t>(data[at], data.size() - at - 1), sink);
    if (!lzw.Done() || out.size() < limit) lzw.Flush(sink);
    return out;
}

struct Stream {
    const char* name;
    int minCodeSize;
    std::function<std::vector<std::uint8_t>()> indices;
};
void PrintTo(const Stream& s, std::ostream* os) { *os << s.name; }

// Runs of the given lengths, cycling through the indices below symbols.
std::vector<std::uint8_t> Runs(const std::vector<std::size_t>& lengths, unsigned symbols) {
    std::vector<std::uint8_t> out;
    for (std::size_t k = 0; k < lengths.size(); ++k)
        out.insert(out.end(), lengths[k], static_cast<std::uint8_t>(k % symbols));
    return out;
}

class GifLzwEncoderTest : public ::testing::TestWithParam<Stream> {};

TEST_P(GifLzwEncoderTest, GivesThePlainWalksBytesAndDecodesBack) {
    const std::vector<std::uint8_t> indices = GetParam().indices();
    imaging::GifLzwEncoder encoder;
    std::vector<std::uint8_t> got;
    // Through one encoder after other streams, short (its table is emptied
    // entry by entry) and long (emptied whole), and twice: nothing of an
    // earlier stream's table stays.
    std::mt19937 rng(11);
    for (const std::size_t before : {std::size_t{0}, std::size_t{300}, std::size_t{20000}, std::size_t{0}}) {
        std::vector<std::uint8_t> other(before);
        for (std::uint8_t& v : other) v = static_cast<std::uint8_t>(rng() % 16);
        encoder.Encode(other.data(), other.size(), 4, got);
        got.clear();
        encoder.Encode(indices.data(), indices.size(), GetParam().minCodeSize, got);
        EXPECT_TRUE(got == PlainLzw(indices, GetParam().minCodeSize)) << "after " << before;
    }
    EXPECT_TRUE(Decoded(got, indices.size()) == indices);
    EXPECT_TRUE(DecodedThroughSink(got, indices.size()) == indices);
}

// Both ways of decoding read damaged and random streams alike, as far as the
// image reaches: codes not yet defined, a full table, no clear code, no end
// code, data past the image.
TEST(GifLzwDecoderTest, BothWaysAgreeOnAnyStream) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const int minCodeSize = 2 + round % 7;
        std::vector<std::uint8_t> data{static_cast<std::uint8_t>(minCodeSize)};
        const std::size_t blocks = 1 + rng() % 40;
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t size = 1 + rng() % 255;
            data.push_back(static_cast<std::uint8_t>(size));
            // Mostly small values, so codes tend to stay defined and strings grow long.
            for (std::size_t k = 0; k < size; ++k)
                data.push_back(static_cast<std::uint8_t>(round % 3 == 0 ? rng() : rng() % 4));
        }
        data.push_back(0);
        const std::size_t limit = 1 + rng() % 200'000;
        EXPECT_TRUE(Decoded(data, limit) == DecodedThroughSink(data, limit));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, GifLzwEncoderTest,
                         ::testing::Values(Stream{"Empty", 2, [] { return std::vector<std::uint8_t>{}; }},
                                           Stream{"OneIndex", 2, [] { return std::vector<std::uint8_t>{3}; }},
                                           Stream{"OneLongRunPastSeveralTableResets", 8,
                                                  [] { return std::vector<std::uint8_t>(15'000'000, 0); }},
                                           Stream{"RunsOfEveryLength", 2,
                                                  [] {
                                                      std::vector<std::size_t> lengths;
                                                      for (std::size_t n = 1; n < 400; ++n)
                                                          lengths.push_back(n);
                                                      return Runs(lengths, 3);
                                                  }},
                                           Stream{"SameSymbolRunsSplitByOthers", 4,
                                                  [] {
                                                      std::vector<std::uint8_t> out;
                                                      std::mt19937 rng(3);
                                                      for (int k = 0; k < 3000; ++k) {
                                                          out.insert(out.end(), rng() % 300, 5);
                                                          out.push_back(
                                                              static_cast<std::uint8_t>(rng() % 16));
                                                      }
                                                      return out;
                                                  }},
                                           Stream{"Random", 8,
                                                  [] {
                                                      std::mt19937 rng(7);
                                                      std::vector<std::uint8_t> out(200'000);
                                                      for (auto& v : out)
                                                          v = static_cast<std::uint8_t>(rng());
                                                      return out;
                                                  }},
                                           Stream{"TransparentScreenWithSpecks", 8,
                                                  [] {
                                                      std::vector<std::uint8_t> out(3'000'000, 255);
                                                      std::mt19937 rng(11);
                                                      for (int k = 0; k < 400; ++k)
                                                          out[rng() % out.size()] =
                                                              static_cast<std::uint8_t>(rng() % 4);
                                                      return out;
                                                  }}),
                         [](const auto& info) { return std::string(info.param.name); });

// A full table of long runs is kept rather than built again from runs of
// two: a wide, mostly transparent rectangle (what a frame that must clear far
// from where it draws leaves to the next) costs far fewer codes. Pictures of
// short strings clear their table as before.
struct KeepCase {
    const char* name;
    std::function<std::vector<std::uint8_t>()> indices;
    double mostOfClearing;  // bytes at most, against clearing every full table
};
void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }

class GifLzwKeepTest : public ::testing::TestWithParam<KeepCase> {};

TEST_P(GifLzwKeepTest, KeepsAFullTableOnlyWhereItsStringsAreLong) {
    const std::vector<std::uint8_t> indices = GetParam().indices();
    imaging::GifLzwEncoder encoder;
    std::vector<std::uint8_t> got;
    encoder.Encode(indices.data(), indices.size(), 8, got);
    const std::vector<std::uint8_t> clearing = PlainLzw(indices, 8, false);
    EXPECT_LE(static_cast<double>(got.size()),
              GetParam().mostOfClearing * static_cast<double>(clearing.size()));
    EXPECT_TRUE(Decoded(got, indices.size()) == indices);
}

INSTANTIATE_TEST_SUITE_P(Streams, GifLzwKeepTest,
                         ::testing::Values(KeepCase{"WideTransparentRedraw",
                                                    [] {
                                                        // 16 million transparent pixels with a few 2 x 2
                                                        // blocks.
                                                        std::vector<std::uint8_t> out(65000 * 250, 0);
                                                        std::mt19937 rng(5);
                                                        for (int k = 0; k < 150; ++k) {
                                                            const std::size_t at =
                                                                (rng() % 249) * 65000 + rng() % 64999;
                                                            for (const std::size_t d : {0, 1, 65000, 65001})
                                                                out[at + d] = 3;
                                                        }
                                                        return out;
                                                    },
                                                    0.8},
                                           KeepCase{"RunsThenNoise",
                                                    [] {
                                                        std::vector<std::uint8_t> out(9'000'000, 1);
                                                        std::mt19937 rng(9);
                                                        for (int k = 0; k < 300'000; ++k)
                                                            out.push_back(static_cast<std::uint8_t>(rng()));
                                                        return out;
                                                    },
                                                    1.0},
                                           KeepCase{"Noise",
                                                    [] {
                                                        std::vector<std::uint8_t> out(300'000);
                                                        std::mt19937 rng(13);
                                                        for (auto& v : out)
                                                            v = static_cast<std::uint8_t>(rng() % 32);
                                                        return out;
                                                    },
                                                    1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two choices per pixel: pixels that may be transparent or their own colour.
struct ChoiceStream {
    const char* name;
    int minCodeSize;
    std::function<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>()> choices;
};
void PrintTo(const ChoiceStream& s, std::ostream* os) { *os << s.name; }

class GifLzwChoosingTest : public ::testing::TestWithParam<ChoiceStream> {};

// Every decoded pixel is one of its two choices, the stream is never longer
// than either choice encoded alone, and a stream without choices gives the
// plain walk's bytes.
TEST_P(GifLzwChoosingTest, DecodesToOneOfTheChoicesAndIsNeverLonger) {
    const auto [first, second] = GetParam().choices();
    const int bits = GetParam().minCodeSize;
    imaging::GifLzwEncoder encoder;
    std::vector<std::uint8_t> got;
    encoder.EncodeChoosing(first.data(), second.data(), first.size(), bits, got);
    const std::vector<std::uint8_t> decoded = Decoded(got, first.size());
    ASSERT_EQ(decoded.size(), first.size());
    for (std::size_t i = 0; i < first.size(); ++i)
        ASSERT_TRUE(decoded[i] == first[i] || decoded[i] == second[i]) << "pixel " << i;
    EXPECT_LE(got.size(), PlainLzw(first, bits).size());
    EXPECT_LE(got.size(), PlainLzw(second, bits).size());
    std::vector<std::uint8_t> alone;
    encoder.EncodeChoosing(first.data(), first.data(), first.size(), bits, alone);
    EXPECT_TRUE(alone == PlainLzw(first, bits));
}

class GifLzwChoosingWalkTest : public ::testing::TestWithParam<ChoiceStream> {};

// Runs that go on through either index take a shortcut through the table:
// the same choices and bytes as the walk that looks every pixel up.
TEST_P(GifLzwChoosingWalkTest, GivesTheChoosingWalksBytes) {
    const auto [first, second] = GetParam().choices();
    const int bits = GetParam().minCodeSize;
    imaging::GifLzwEncoder encoder;
    std::vector<std::uint8_t> got;
    encoder.EncodeChoosing(first.data(), second.data(), first.size(), bits, got);
    EXPECT_TRUE(got == ChoosingLzw(first, second, bits));
    // Swapped, the preferred index changes at every pixel that repeats
    // neither way: other choices, the same agreement.
    got.clear();
    encoder.EncodeChoosing(second.data(), first.data(), first.size(), bits, got);
    EXPECT_TRUE(got == ChoosingLzw(second, first, bits));
}

// Runs of one colour in which some pixels offer it only as their second
// index (transparent first), between pixels of other colours.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> RunsThroughEither(unsigned seed, std::size_t count,
                                                                                   std::size_t longest) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> cleared;
    std::vector<std::uint8_t> asIs;
    while (cleared.size() < count) {
        const auto colour = static_cast<std::uint8_t>(1 + rng() % 6);
        const std::size_t length = 1 + rng() % longest;
        for (std::size_t k = 0; k < length; ++k) {
            asIs.push_back(colour);
            cleared.push_back(rng() % 3 == 0 ? std::uint8_t{0} : colour);
        }
    }
    cleared.resize(count);
    asIs.resize(count);
    return {cleared, asIs};
}

// A sprite moving over a patterned background: the background is either
// transparent (index 0) or its own colour; the sprite's pixels have no choice.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> Sprite(unsigned seed, std::size_t width,
                                                                        std::size_t height) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> cleared(width * height);
    std::vector<std::uint8_t> asIs(width * height);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t i = y * width + x;
            const bool sprite = (x + y) % 7 < 3 && rng() % 4 != 0;
            asIs[i] = static_cast<std::uint8_t>(sprite ? 5 + rng() % 3 : 1 + (x / 3 + y) % 4);
            cleared[i] = sprite ? asIs[i] : 0;
        }
    return {cleared, asIs};
}

INSTANTIATE_TEST_SUITE_P(
    Streams, GifLzwChoosingTest,
    ::testing::Values(
        ChoiceStream{"Empty", 2, [] { return std::pair{std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{}}; }},
        ChoiceStream{"OnePixel", 2,
                     [] { return std::pair{std::vector<std::uint8_t>{0}, std::vector<std::uint8_t>{3}}; }},
        // Either way alone alternates; choosing makes one run.
        ChoiceStream{"AlternatingPairsBecomeARun", 2,
                     [] {
                         std::vector<std::uint8_t> a(5000);
                         std::vector<std::uint8_t> b(5000);
                         for (std::size_t i = 0; i < a.size(); ++i) {
                             a[i] = static_cast<std::uint8_t>(i % 2 ? 1 : 2);
                             b[i] = static_cast<std::uint8_t>(i % 2 ? 2 : 1);
                         }
                         return std::pair{a, b};
                     }},
        ChoiceStream{"SmallSprite", 3, [] { return Sprite(1, 13, 19); }},
        ChoiceStream{"LargeSpritePastTableResets", 3, [] { return Sprite(2, 400, 300); }}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Streams, GifLzwChoosingWalkTest,
    ::testing::Values(
        ChoiceStream{"Empty", 2, [] { return std::pair{std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{}}; }},
        ChoiceStream{"SmallSprite", 3, [] { return Sprite(1, 13, 19); }},
        ChoiceStream{"LargeSpritePastTableResets", 3, [] { return Sprite(2, 400, 300); }},
        ChoiceStream{"ShortRunsThroughEither", 3, [] { return RunsThroughEither(3, 20'000, 12); }},
        ChoiceStream{"LongRunsPastTableResets", 3, [] { return RunsThroughEither(4, 200'000, 300); }},
        // Long enough strings for the full table to be kept.
        ChoiceStream{"LongRunsKeptTable", 3, [] { return RunsThroughEither(5, 700'000, 5000); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Loose encodings: a palette of greys, pictures wanted in other greys, each
// pixel drawn in the nearest entry (or left as the canvas shows it).
struct LooseCase {
    const char* name;
    unsigned seed;
    std::size_t count;
    int exactEvery;             // every so many pixels is shown exactly already: it must stay so
    bool transparent;           // the last entry leaves the canvas as it is
    std::uint64_t budgetShare;  // the budget: the error of the choices over this; 0: no budget
};
void PrintTo(const LooseCase& c, std::ostream* os) { *os << c.name; }

class GifLzwLooseTest : public ::testing::TestWithParam<LooseCase> {};

// What is decoded is what the encoder says it chose; a pixel shown exactly
// shows the same, every other one a colour within its allowance; the error
// gained stays within the budget and room to choose makes fewer bytes;
// without a budget or pixels shown exactly the bytes are the plain walk's.
TEST_P(GifLzwLooseTest, ChoosesWithinWhatIsAllowed) {
    const LooseCase& c = GetParam();
    using imaging::Pixel;
    constexpr int kEntries = 16;
    auto grey = [](int v) {
        const auto g = static_cast<std::uint8_t>(v);
        return imaging::MakePixel(g, g, g, 255);
    };
    std::vector<Pixel> colourOf(256, 0);
    imaging::ColourIndex colours;
    std::vector<std::uint8_t> indexOfColour(256, 0);
    for (int k = 0; k < kEntries; ++k) {
        colourOf[static_cast<std::size_t>(k)] = grey(k * 17);
        indexOfColour[static_cast<std::size_t>(colours.Add(grey(k * 17)))] = static_cast<std::uint8_t>(k);
    }
    const int transparent = c.transparent ? kEntries : -1;

    std::mt19937 rng(c.seed);
    std::vector<Pixel> want(c.count);
    std::vector<Pixel> shown(c.count);
    std::vector<std::uint8_t> chosen(c.count);
    std::uint64_t error = 0;
    for (std::size_t i = 0; i < c.count; ++i) {
        // A slow ramp with noise: runs of near greys, as dithering leaves them.
        const int level =
            std::clamp(static_cast<int>((i / 7) % 256) + static_cast<int>(rng() % 21) - 10, 0, 255);
        want[i] = grey(level);
        shown[i] = grey(255 - level);
        const int nearest = (level + 8) / 17;
        chosen[i] = static_cast<std::uint8_t>(nearest);
        if (c.exactEvery > 0 && i % static_cast<std::size_t>(c.exactEvery) == 0) {
            // Exact: drawn in an entry's colour, or already shown in it.
            want[i] = colourOf[static_cast<std::size_t>(nearest)];
            if (transparent >= 0 && rng() % 2 == 0) {
                shown[i] = want[i];
                chosen[i] = static_cast<std::uint8_t>(transparent);
            }
        }
        error += imaging::ColourDistance(want[i], chosen[i] == transparent ? shown[i] : colourOf[chosen[i]]);
    }
    // Twice as far as the entry chosen, or within 10 on each channel.
    constexpr std::uint32_t kFraction = 1;
    constexpr std::uint32_t kAtLeast = 300;
    const std::uint64_t budget = c.budgetShare == 0 ? 0 : error / c.budgetShare;
    const imaging::LooseIndices loose{.want = want.data(),
                                      .shown = shown.data(),
                                      .colourOf = colourOf.data(),
                                      .colours = &colours,
                                      .indexOfColour = indexOfColour.data(),
                                      .transparent = transparent,
                                      .fraction = kFraction,
                                      .atLeast = kAtLeast,
                                      .budget = budget};
    constexpr int kBits = 5;
    const std::vector<std::uint8_t> plain = PlainLzw(chosen, kBits);

    imaging::GifLzwEncoder encoder;
    std::vector<std::uint8_t> indices = chosen;
    std::vector<std::uint8_t> got;
    const std::uint64_t gained = encoder.EncodeLoose(indices.data(), indices.size(), kBits, loose, got);
    ASSERT_TRUE(Decoded(got, c.count) == indices);
    std::uint64_t gainedHere = 0;
    for (std::size_t i = 0; i < c.count; ++i) {
        auto shows = [&](std::uint8_t index) { return index == transparent ? shown[i] : colourOf[index]; };
        const std::uint32_t before = imaging::ColourDistance(want[i], shows(chosen[i]));
        const std::uint32_t after = imaging::ColourDistance(want[i], shows(indices[i]));
        if (before == 0) {
            ASSERT_EQ(after, 0u) << "pixel " << i << " was exact";
        } else {
            ASSERT_LE(after, std::max(kAtLeast, before + before / kFraction)) << "pixel " << i;
        }
        gainedHere += after > before ? after - before : 0;
    }
    EXPECT_EQ(gained, gainedHere);
    EXPECT_LE(gained, budget);
    if (budget > 0) {
        EXPECT_LT(got.size(), plain.size() * 19 / 20);
    } else if (c.exactEvery == 0) {
        EXPECT_TRUE(indices == chosen);
        EXPECT_TRUE(got == plain);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, GifLzwLooseTest,
                         ::testing::Values(LooseCase{"Empty", 1, 0, 0, false, 8},
                                           LooseCase{"Ramp", 2, 60'000, 0, false, 8},
                                           LooseCase{"RampWithExactPixels", 3, 60'000, 3, true, 8},
                                           LooseCase{"NoBudget", 4, 30'000, 0, false, 0},
                                           LooseCase{"NoBudgetWithExactPixels", 6, 30'000, 2, true, 0},
                                           LooseCase{"PastTableResets", 5, 400'000, 5, true, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
