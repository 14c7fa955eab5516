#include "imaging/gifwrite/GifFrameEncoder.h"

#include <algorithm>
#include <array>
#include <thread>

#include "imaging/base/HelperThreads.h"
#include "imaging/base/LittleEndian.h"
#include "imaging/gifwrite/GifFrameClassify.h"
#include "imaging/gifwrite/NearestColour.h"

namespace imaging {
namespace {

// The frame's graphic control extension, image descriptor and local colour
// table (when it has one): everything before its image data.
void WriteFrameHead(const FrameJob& job, std::vector<std::uint8_t>& out) {
    // Graphic control extension: disposal, transparency, delay. A frame shown
    // for no time, without transparency and left in place, reads the same
    // without one (every decoder takes a missing extension as exactly that),
    // and the 8 bytes are most of a tiny frame.
    if (job.delay != 0 || job.transparent >= 0 || job.disposal > 1) {
        out.insert(out.end(), {0x21, 0xF9, 0x04});
        out.push_back(static_cast<std::uint8_t>(((job.disposal & 7) << 2) | (job.transparent >= 0 ? 1 : 0)));
        PutLE16(out, static_cast<unsigned>(job.delay));
        out.push_back(static_cast<std::uint8_t>(job.transparent >= 0 ? job.transparent : 0));
        out.push_back(0);
    }

    // Image descriptor, then the local table.
    out.push_back(0x2C);
    PutLE16(out, static_cast<unsigned>(job.rect.left));
    PutLE16(out, static_cast<unsigned>(job.rect.top));
    PutLE16(out, static_cast<unsigned>(job.rect.width));
    PutLE16(out, static_cast<unsigned>(job.rect.height));
    out.push_back(job.localTable ? static_cast<std::uint8_t>(0x80 | (job.codeBits - 1)) : 0);
    if (job.localTable) out.insert(out.end(), job.table.begin(), job.table.end());
}

// A frame drawn in part is written loosely (see WriteLoose): a pixel shown in
// a colour not its own may take another entry that continues the LZW string
// in hand, when that is at most half as far again from its colour, or within
// a squared distance of 50 (about 4 on each channel), while the frame's error
// grows by an eighth at most. On the reduced frames of gifski's files that
// saves a sixth of their bytes for a tenth to half a dB.
constexpr std::uint32_t kLooseFraction = 2;
constexpr std::uint32_t kLooseAtLeast = 50;
constexpr std::uint64_t kLooseBudgetShare = 8;

// Frames up to this many pixels are encoded several ways (see Encode).
constexpr std::size_t kCompareEveryWayArea = 16 * 1024;
// Of those, a way is tried when it won on one of the last few such frames,
// and every way on every few.
constexpr std::uint64_t kRecentWin = 48;
constexpr std::uint64_t kTryEveryWay = 8;

// The colour a pixel of the writer's pictures stands for: pictures hold
// colours, or small numbers standing for the colours of a table (whose entry
// 0 is transparent).
inline Pixel ColourOf(Pixel pixel, const Pixel*) { return pixel; }
inline Pixel ColourOf(std::uint8_t id, const Pixel* colourOf) { return colourOf[id]; }

// Positions of the frame's symbols in the global table. Symbols it lacks are
// added while the table has room (it is written only when the file is saved,
// and frames encoded earlier only use the entries they saw). False, with the
// table unchanged, when they do not fit.
bool MapToGlobal(const ColourIndex& colours, GlobalColourTable& global, std::array<std::uint8_t, 256>& map) {
    const int clear = colours.Find(0);
    int missing = 0;
    std::array<bool, 256> taken{};
    // Each colour is looked up once: where it is found is kept for the map.
    std::array<std::int16_t, 256> found;
    for (int i = 0; i < colours.Count(); ++i) {
        if (i == clear) continue;
        const int at = global.colours.Find(colours.Colours()[i]);
        found[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(at);
        if (at < 0)
            ++missing;
        else
            taken[static_cast<std::size_t>(at)] = true;
    }
    // Any entry the frame does not draw with can stand for transparency: a
    // pixel with its index is not drawn, whatever the entry's colour. The
    // lowest keeps the codes short; only a frame that draws with every entry
    // needs one of its own.
    int clearAt = -1;
    if (clear >= 0)
        for (int at = 0; at < global.colours.Count() && clearAt < 0; ++at)
            if (!taken[static_cast<std::size_t>(at)]) clearAt = at;
    if (global.colours.Count() + missing + (clear >= 0 && clearAt < 0 ? 1 : 0) > ColourIndex::kMaxColours)
        return false;
    for (int i = 0; i < colours.Count(); ++i) {
        const int before = i != clear ? found[static_cast<std::size_t>(i)] : -1;
        const int at = before >= 0  ? before
                       : i != clear ? global.colours.Add(colours.Colours()[i])
                       : clearAt >= 0 ? clearAt
                                      : global.colours.Add(0);
        map[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(at);
    }
    return true;
}

// Choices made without a branch: where pixels are unchanged is as good as
// random in a dithered frame, and a branch on it is mispredicted half the
// time. Either: yes when the condition holds, otherwise no; Unless: 0 when
// it holds, otherwise value.
inline std::uint8_t Either(bool condition, std::uint8_t yes, std::uint8_t no) {
    const auto mask = static_cast<std::uint8_t>(0u - static_cast<unsigned>(condition));
    return static_cast<std::uint8_t>(no ^ ((no ^ yes) & mask));
}
inline std::uint8_t Unless(bool condition, std::uint8_t value) {
    return static_cast<std::uint8_t>(value & static_cast<std::uint8_t>(static_cast<unsigned>(condition) - 1u));
}

void Remap(std::vector<std::uint8_t>& indices, int count, const std::array<std::uint8_t, 256>& map) {
    bool identity = true;
    for (int i = 0; i < count; ++i) identity = identity && map[static_cast<std::size_t>(i)] == i;
    if (identity) return;
    for (std::uint8_t& v : indices) v = map[v];
}

// The header's table made from the first frame's colours in the order of
// preferred (the source's own table, up to the last colour the frame shows),
// with the transparent entry (which later frames nearly always need) in the
// first slot whose colour the frame does not show, so the colours keep their
// positions; the frame's other colours follow. Without such a slot the
// transparent entry is added when a frame needs it, as without an order.
// False, with table untouched, when there is no order to follow, it leaves no
// room for them, or it makes a larger table than the frame's colours alone.
bool LayOutLike(const ColourIndex& colours, const std::vector<Pixel>& preferred, ColourIndex& table) {
    // Up to the last colour the frame shows: the rest would only take room
    // later frames' colours may need.
    std::size_t end = preferred.size();
    while (end > 0 && colours.Find(preferred[end - 1]) < 0) --end;
    if (end == 0) return false;
    ColourIndex laid;
    bool clearPlaced = false;
    for (std::size_t i = 0; i < end; ++i) {
        const Pixel colour = preferred[i];
        if (laid.Count() == ColourIndex::kMaxColours) return false;
        if (!clearPlaced && colours.Find(colour) < 0) {
            laid.Add(0);
            clearPlaced = true;
            continue;
        }
        laid.Add(colour);
    }
    for (int i = 0; i < colours.Count(); ++i)
        if (laid.Add(colours.Colours()[i]) < 0) return false;
    // Not at the price of a larger table (a frame of a few colours from a
    // 256-colour table): the table is written once, but in a small file it is
    // most of the bytes.
    const int compact = colours.Count() + (colours.Find(0) < 0 ? 1 : 0);
    if (TableSize(laid.Count()) > TableSize(compact)) return false;
    table = laid;
    return true;
}

int Log2(int size) {
    int bits = 0;
    while ((1 << bits) < size) ++bits;
    return bits;
}

// Makes a way of a small frame ready for its indices (area of them, drawn
// through the header's table) and its encoding.
void StartWay(FrameJob& way, const FrameRect& rect, int disposal, int delay, std::size_t area, int transparent,
              int highest) {
    way.record.clear();
    way.rect = rect;
    way.disposal = disposal;
    way.delay = delay;
    way.transparent = transparent;
    way.codeBits = Log2(TableSize(std::max(highest, transparent) + 1));
    way.localTable = false;
    way.table.clear();
    way.indices.resize(area);
    way.orIndices.clear();
}

// Both alternatives are encoded in full to keep the smaller one; they are
// independent, so the second runs on a thread of its own while this one
// encodes the first (a second core is otherwise idle here, and this is where
// frames of many-coloured animations spend most of their time). Without a
// thread to be had (none started, or the process has none to spare), the
// second is encoded here afterwards, to the same bytes.
void EncodeBothInParallel(FrameJob& first, FrameJob& second, GifLzwEncoder& lzw) {
    const std::thread::id caller = std::this_thread::get_id();
    RunSideBySide([&] { WriteFrame(first, lzw, first.record); },
                  [&] {
                      // On this thread, after the first, its encoder serves again.
                      if (std::this_thread::get_id() == caller) {
                          WriteFrame(second, lzw, second.record);
                          return;
                      }
                      GifLzwEncoder secondLzw;
                      WriteFrame(second, secondLzw, second.record);
                  });
}

}  // namespace

int TableSize(int colours) {
    int size = 2;
    while (size < colours) size *= 2;
    return size;
}

void AppendColourTable(const ColourIndex& colours, int size, std::vector<std::uint8_t>& out) {
    for (int i = 0; i < size; ++i) {
        Rgba c{0, 0, 0, 0};
        if (i < colours.Count() && colours.Colours()[i] != 0) c = Channels(colours.Colours()[i]);
        out.push_back(c.r);
        out.push_back(c.g);
        out.push_back(c.b);
    }
}

template <class T>
bool GifFrameEncoder::Encode(const FrameInput<T>& frame, int disposal, int delay, GlobalColourTable& global,
                             FrameJob& job) {
    const Layout layout{frame.rect, disposal, delay};
    job.record.clear();
    if constexpr (sizeof(T) == 1) {
        if (global.present && frame.rect.Area() <= kCompareEveryWayArea &&
            EncodeSmallestInTable(frame, layout, global, job))
            return true;
    }
    indices_.resize(frame.rect.Area());
    SymbolChanges changes;
    asIsReady_ = false;
    bool fits = false;
    if constexpr (sizeof(T) == sizeof(Pixel)) {
        // Pictures of colours: when the frame before needed its unchanged
        // pixels drawn as they are too (frames with a table of their own
        // each), both are classified in one pass.
        if (asIsWanted_) {
            altIndices_.resize(frame.rect.Area());
            const BothClassified both =
                ClassifyFrameBothWays(frame, colours_, indices_.data(), changes, altColours_, altIndices_.data());
            fits = both.clearedFits;
            asIsFits_ = both.asIsFits;
            asIsReady_ = true;
        } else {
            fits = ClassifyFrame(frame, true, colours_, indices_.data(), &changes);
        }
        asIsWanted_ = false;
    } else {
        fits = ClassifyFrame(frame, true, colours_, indices_.data(), &changes);
    }
    if (!global.present) {
        global.present = true;
        if (!fits) {
            global.preferred = {};  // the source's order serves only a first frame that fits
            return EncodeReduced(frame, layout, global, job);
        }
        EncodeFirst(layout, global, job);
        return true;
    }

    // Unchanged pixels drawn in their own colour: needed when the changed
    // colours plus transparency do not fit, and often smaller when the
    // unchanged pixels are scattered (dithered or noisy pictures).
    const bool hasUnchanged = fits && colours_.Find(0) >= 0;
    if (hasUnchanged && frame.rect.Area() <= kCompareEveryWayArea && ClassifyAsIs(frame)) {
        EncodeSmallest(layout, global, job);
        return true;
    }
    const bool asIsFirst = !fits || (hasUnchanged && changes.asIs < changes.cleared);
    if (asIsFirst && ClassifyAsIs(frame)) {
        EncodeAsIs(layout, fits, global, job);
        return true;
    }
    if (fits) {
        EncodeCleared(frame, layout, hasUnchanged && !asIsFirst, global, job);
        return true;
    }
    return EncodeReduced(frame, layout, global, job);
}

template <class T>
bool GifFrameEncoder::EncodeReduced(const FrameInput<T>& frame, const Layout& layout,
                                    GlobalColourTable& global, FrameJob& job) {
    // More than 256 colours either way: draw what one table can, the rest
    // is left to the frames after. The frame keeps its table to itself: its
    // colours are a quantizer's or the rare ones of a correction, which the
    // exact frames after seldom draw, and the header's table serves them
    // better (10 of the 59 exact frames of a gifski file drop their tables).
    const std::uint64_t error = Reduce(frame);
    Prepare(layout, colours_, indices_, nullptr, job);
    WriteLoose(global, error, job);
    return false;
}

void GifFrameEncoder::EncodeFirst(const Layout& layout, GlobalColourTable& global, FrameJob& job) {
    global.colours = colours_;
    if (LayOutLike(colours_, global.preferred, global.colours)) {
        std::array<std::uint8_t, 256> map{};
        for (int i = 0; i < colours_.Count(); ++i)
            map[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(global.colours.Find(colours_.Colours()[i]));
        Remap(indices_, colours_.Count(), map);
    }
    global.preferred = {};
    Prepare(layout, colours_, indices_, &global, job);
}

void GifFrameEncoder::EncodeSmallest(const Layout& layout, GlobalColourTable& global, FrameJob& job) {
    // A small frame is encoded several ways and the smallest kept: the
    // count of symbol changes guesses wrong often enough on small areas to
    // cost several bytes a frame. The ways: unchanged pixels transparent,
    // drawn as they are, or either pixel by pixel (see EncodeChoosing)
    // when transparency and the unchanged pixels' colours fit one table.
    // Each way maps its colours into a table of its own, so those dropped
    // leave nothing in the header's table. Frames of one file mostly
    // favour the same way: a way is tried when it won lately, and every
    // way on every few frames, so a file of thousands of small frames
    // does not pay for three encodings of each.
    bool tried[kWays];
    WaysToTry(tried);
    FrameJob* const ways[kWays] = {&job, &altJob_, &eitherJob_};
    for (int w = 0; w < kWays; ++w)
        if (tried[w]) wayGlobals_[w] = global;
    // The either way reads both classifications, which the others move
    // into their jobs: it is prepared first.
    if (tried[kEither]) tried[kEither] = PrepareEither(layout, wayGlobals_[kEither], eitherJob_);
    // The cleared way stands in when no other is tried.
    if (!tried[kAsIs] && !tried[kEither] && !tried[kCleared]) {
        tried[kCleared] = true;
        wayGlobals_[kCleared] = global;
    }
    if (tried[kCleared]) PrepareWithTable(layout, colours_, indices_, wayGlobals_[kCleared], job);
    if (tried[kAsIs]) PrepareWithTable(layout, altColours_, altIndices_, wayGlobals_[kAsIs], altJob_);
    KeepSmallest(tried, ways, &global, wayGlobals_, job);
}

void GifFrameEncoder::WaysToTry(bool (&tried)[kWays]) {
    ++smallFrames_;
    for (int w = 0; w < kWays; ++w)
        tried[w] = smallFrames_ % kTryEveryWay == 0 || smallFrames_ - lastWin_[w] <= kRecentWin;
}

void GifFrameEncoder::KeepSmallest(const bool (&tried)[kWays], FrameJob* const (&ways)[kWays],
                                   GlobalColourTable* global, GlobalColourTable* globals, FrameJob& job) {
    int best = -1;
    for (int w = 0; w < kWays; ++w) {
        if (!tried[w]) continue;
        ways[w]->record.clear();
        WriteFrame(*ways[w], lzw_, ways[w]->record);
        ++waysEncoded_;
        if (best < 0 || ways[w]->record.size() < ways[best]->record.size()) best = w;
    }
    if (best != kCleared) std::swap(job, *ways[best]);
    if (globals) std::swap(*global, globals[best]);
    lastWin_[best] = smallFrames_;
}

bool GifFrameEncoder::FindInTable(const FrameInput<std::uint8_t>& frame, const GlobalColourTable& global,
                                  InTableFrame& found) {
    const std::uint8_t* picture = frame.picture;
    const std::uint8_t* base = frame.base;
    const Pixel* colourOf = frame.colourOf;
    const FrameRect rect = frame.rect;
    const auto width = static_cast<std::size_t>(rect.width);
    const auto canvasWidth = static_cast<std::size_t>(frame.canvasWidth);
    auto row = [&](const std::uint8_t* canvas, int y) {
        return canvas + static_cast<std::size_t>(rect.top + y) * canvasWidth + static_cast<std::size_t>(rect.left);
    };
    // The bytes the frame shows, and those of its changed pixels (0 where
    // a pixel is unchanged or transparent: the cleared way's symbols).
    std::array<std::uint8_t, 256> shows{};
    std::array<std::uint8_t, 256> changes{};
    for (int y = 0; y < rect.height; ++y) {
        const std::uint8_t* p = row(picture, y);
        const std::uint8_t* b = row(base, y);
        for (std::size_t x = 0; x < width; ++x) {
            shows[p[x]] = 1;
            changes[Unless(p[x] == b[x], p[x])] = 1;
        }
    }
    // The small frames' ways are compared only where some pixel may be
    // transparent in the cleared way.
    if (changes[0] == 0) return false;
    // Each colour's position in the header's table, and the positions the
    // frame draws with.
    if (!inTableMade_) {
        inTable_.fill(-1);
        inTableMade_ = true;
    }
    const ColourIndex& table = global.colours;
    std::array<bool, 256> taken{};
    std::array<bool, 256> takenChanged{};
    int highestAll = 0;
    int highestChanged = 0;
    for (std::size_t id = 1; id < shows.size(); ++id) {
        if (shows[id] == 0) continue;
        const Pixel colour = colourOf[id];
        int at = inTable_[id];
        if (at < 0 || at >= table.Count() || table.Colours()[at] != colour) {
            at = table.Find(colour);
            if (at < 0) return false;
            inTable_[id] = static_cast<std::int16_t>(at);
        }
        taken[static_cast<std::size_t>(at)] = true;
        highestAll = std::max(highestAll, at);
        if (changes[id] != 0) {
            takenChanged[static_cast<std::size_t>(at)] = true;
            highestChanged = std::max(highestChanged, at);
        }
    }
    // Transparency takes the lowest entry the way does not draw with (see
    // MapToGlobal); with every entry drawn with, this is not such a frame.
    auto lowestFree = [&table](const std::array<bool, 256>& drawn) {
        for (int at = 0; at < table.Count(); ++at)
            if (!drawn[static_cast<std::size_t>(at)]) return at;
        return -1;
    };
    const int clearChanged = lowestFree(takenChanged);
    const int clearAll = lowestFree(taken);
    if (clearChanged < 0 || clearAll < 0) return false;
    found = {clearChanged, clearAll, highestChanged, highestAll, shows[0] != 0};
    return true;
}

void GifFrameEncoder::MakeInTable(const FrameInput<std::uint8_t>& frame, const Layout& layout,
                                  const InTableFrame& found, const bool (&tried)[kWays],
                                  FrameJob* const (&ways)[kWays]) {
    const std::uint8_t* picture = frame.picture;
    const std::uint8_t* base = frame.base;
    const FrameRect rect = frame.rect;
    const auto width = static_cast<std::size_t>(rect.width);
    const auto canvasWidth = static_cast<std::size_t>(frame.canvasWidth);
    auto row = [&](const std::uint8_t* canvas, int y) {
        return canvas + static_cast<std::size_t>(rect.top + y) * canvasWidth + static_cast<std::size_t>(rect.left);
    };
    const int clearChanged = found.clearChanged;
    const int clearAll = found.clearAll;
    std::array<std::uint8_t, 256> lut;
    for (std::size_t id = 0; id < lut.size(); ++id)
        lut[id] = static_cast<std::uint8_t>(inTable_[id] < 0 ? 0 : inTable_[id]);
    const std::size_t area = rect.Area();
    auto ready = [&](FrameJob& way, int transparent, int highest) {
        StartWay(way, layout.rect, layout.disposal, layout.delay, area, transparent, highest);
    };
    if (tried[kCleared]) {
        ready(*ways[kCleared], clearChanged, found.highestChanged);
        lut[0] = static_cast<std::uint8_t>(clearChanged);
        std::uint8_t* out = ways[kCleared]->indices.data();
        for (int y = 0; y < rect.height; ++y, out += width) {
            const std::uint8_t* p = row(picture, y);
            const std::uint8_t* b = row(base, y);
            for (std::size_t x = 0; x < width; ++x) out[x] = Either(p[x] == b[x], lut[0], lut[p[x]]);
        }
    }
    lut[0] = static_cast<std::uint8_t>(clearAll);
    if (tried[kAsIs]) {
        // Transparent only where the picture is.
        ready(*ways[kAsIs], found.showsTransparent ? clearAll : -1, found.highestAll);
        std::uint8_t* out = ways[kAsIs]->indices.data();
        for (int y = 0; y < rect.height; ++y, out += width) {
            const std::uint8_t* p = row(picture, y);
            for (std::size_t x = 0; x < width; ++x) out[x] = lut[p[x]];
        }
    }
    if (tried[kEither]) {
        FrameJob& either = *ways[kEither];
        ready(either, clearAll, found.highestAll);
        either.orIndices.resize(area);
        std::uint8_t* out = either.indices.data();
        std::uint8_t* orOut = either.orIndices.data();
        for (int y = 0; y < rect.height; ++y, out += width, orOut += width) {
            const std::uint8_t* p = row(picture, y);
            const std::uint8_t* b = row(base, y);
            for (std::size_t x = 0; x < width; ++x) {
                const std::uint8_t at = lut[p[x]];
                orOut[x] = at;
                out[x] = Either(p[x] == b[x], lut[0], at);
            }
        }
    }
}

bool GifFrameEncoder::EncodeSmallestInTable(const FrameInput<std::uint8_t>& frame, const Layout& layout,
                                            GlobalColourTable& global, FrameJob& job) {
    InTableFrame found;
    if (!FindInTable(frame, global, found)) return false;
    asIsWanted_ = true;  // as the classification drawn as it is would have set it
    bool tried[kWays];
    WaysToTry(tried);
    // The either way is always possible here: transparency fits beside the
    // frame's colours. The cleared way stands in when no other is tried.
    if (!tried[kAsIs] && !tried[kEither]) tried[kCleared] = true;
    FrameJob* const ways[kWays] = {&job, &altJob_, &eitherJob_};
    MakeInTable(frame, layout, found, tried, ways);
    KeepSmallest(tried, ways, nullptr, nullptr, job);
    ++smallInTable_;
    return true;
}

bool GifFrameEncoder::PrepareSmallWays(const FrameInput<std::uint8_t>& frame, int disposal, int delay,
                                       const GlobalColourTable& global, SmallFrameWays& ways) {
    if (!global.present || frame.rect.Area() > kCompareEveryWayArea) return false;
    InTableFrame found;
    if (!FindInTable(frame, global, found)) return false;
    asIsWanted_ = true;
    // Which ways are tried is known only once the frames before are
    // encoded. The either way is made; the others follow from it (see
    // KeepSmallestWay).
    const bool either[kWays] = {false, false, true};
    FrameJob* const each[kWays] = {&ways.ways[kCleared], &ways.ways[kAsIs], &ways.ways[kEither]};
    MakeInTable(frame, Layout{frame.rect, disposal, delay}, found, either, each);
    ways.clearChanged = found.clearChanged;
    ways.highestChanged = found.highestChanged;
    ways.asIsTransparent = found.showsTransparent ? found.clearAll : -1;
    ways.highestAll = found.highestAll;
    return true;
}

void GifFrameEncoder::KeepSmallestWay(SmallFrameWays& ways) {
    bool tried[kWays];
    WaysToTry(tried);
    if (!tried[kAsIs] && !tried[kEither]) tried[kCleared] = true;
    const FrameJob& either = ways.ways[kEither];
    const std::size_t area = either.indices.size();
    auto ready = [&either, area](FrameJob& way, int transparent, int highest) {
        StartWay(way, either.rect, either.disposal, either.delay, area, transparent, highest);
    };
    // Drawn as it is: the either way's other indices. Cleared: the either
    // way's indices with its transparent entry replaced by the cleared
    // way's; no pixel of either draws with that entry (a changed pixel's
    // colour is never it, nor the either way's), so nothing else differs.
    if (tried[kAsIs]) {
        ready(ways.ways[kAsIs], ways.asIsTransparent, ways.highestAll);
        std::copy(either.orIndices.begin(), either.orIndices.end(), ways.ways[kAsIs].indices.begin());
    }
    if (tried[kCleared]) {
        FrameJob& cleared = ways.ways[kCleared];
        ready(cleared, ways.clearChanged, ways.highestChanged);
        const auto from = static_cast<std::uint8_t>(either.transparent);
        const auto to = static_cast<std::uint8_t>(ways.clearChanged);
        const std::uint8_t* in = either.indices.data();
        std::uint8_t* out = cleared.indices.data();
        for (std::size_t i = 0; i < area; ++i) out[i] = Either(in[i] == from, to, in[i]);
    }
    FrameJob* const each[kWays] = {&ways.ways[kCleared], &ways.ways[kAsIs], &ways.ways[kEither]};
    KeepSmallest(tried, each, nullptr, nullptr, ways.ways[kCleared]);
    ++smallInTable_;
}

void GifFrameEncoder::EncodeAsIs(const Layout& layout, bool fits, GlobalColourTable& global, FrameJob& job) {
    std::array<std::uint8_t, 256> map{};
    if (MapToGlobal(altColours_, global, map)) {
        Remap(altIndices_, altColours_.Count(), map);
        Prepare(layout, altColours_, altIndices_, &global, job, &map);
        return;
    }
    // Neither in the header's table: the cleared way's colours may be.
    if (!fits || !MapToGlobal(colours_, global, map)) {
        Prepare(layout, altColours_, altIndices_, nullptr, job);
        return;
    }
    Remap(indices_, colours_.Count(), map);
    Prepare(layout, colours_, indices_, &global, job, &map);
}

template <class T>
void GifFrameEncoder::EncodeCleared(const FrameInput<T>& frame, const Layout& layout, bool tryAsIs,
                                    GlobalColourTable& global, FrameJob& job) {
    std::array<std::uint8_t, 256> map{};
    if (MapToGlobal(colours_, global, map)) {
        Remap(indices_, colours_.Count(), map);
        Prepare(layout, colours_, indices_, &global, job, &map);
        return;
    }
    // The global table cannot take these colours with a transparent
    // entry. Drawing unchanged pixels as they are may fit it and save the
    // local table; keep whichever comes out smaller.
    if (tryAsIs && ClassifyAsIs(frame) && MapToGlobal(altColours_, global, map)) {
        Remap(altIndices_, altColours_.Count(), map);
        Prepare(layout, altColours_, altIndices_, &global, altJob_, &map);
        Prepare(layout, colours_, indices_, nullptr, job);
        altJob_.record.clear();
        EncodeBothInParallel(altJob_, job, lzw_);
        if (altJob_.record.size() < job.record.size()) std::swap(job.record, altJob_.record);
        return;
    }
    Prepare(layout, colours_, indices_, nullptr, job);
}

template <class T>
bool GifFrameEncoder::ClassifyAsIs(const FrameInput<T>& frame) {
    asIsWanted_ = true;
    if (asIsReady_) return asIsFits_;
    altIndices_.resize(frame.rect.Area());
    return ClassifyFrame(frame, false, altColours_, altIndices_.data());
}

bool GifFrameEncoder::PrepareEither(const Layout& layout, GlobalColourTable& global, FrameJob& job) {
    // The unchanged pixels' colours and transparency in one table: the
    // drawn-as-is table with the transparent entry added.
    eitherColours_ = altColours_;
    const int clear = eitherColours_.Add(0);
    if (clear < 0) return false;
    const int clearBefore = colours_.Find(0);
    const std::size_t area = altIndices_.size();
    eitherIndices_.resize(area);
    eitherOr_.resize(area);
    const std::uint8_t clearIndex = static_cast<std::uint8_t>(clear);
    // Where the header's table takes the colours, the indices are made in
    // its positions at once (rather than made, then remapped twice).
    std::array<std::uint8_t, 256> map{};
    const bool toGlobal = MapToGlobal(eitherColours_, global, map);
    bool identity = true;
    for (int i = 0; i < eitherColours_.Count(); ++i)
        identity = identity && map[static_cast<std::size_t>(i)] == i;
    // Transparent first where it may be: unchanged areas are long runs of it.
    // Plain pointers, and a byte to compare with: through the vectors, each
    // byte stored might alias their data, and the loops are not vectorised.
    const std::uint8_t* cleared = indices_.data();
    const std::uint8_t* asIs = altIndices_.data();
    std::uint8_t* either = eitherIndices_.data();
    std::uint8_t* orIndex = eitherOr_.data();
    const int clearByte = clearBefore;  // -1 when no pixel is unchanged: no byte is
    if (!toGlobal || identity) {
        if (clearBefore < 0) {
            std::copy(asIs, asIs + area, either);
        } else {
            const std::uint8_t unchanged = static_cast<std::uint8_t>(clearBefore);
            for (std::size_t i = 0; i < area; ++i) either[i] = cleared[i] == unchanged ? clearIndex : asIs[i];
        }
        std::copy(asIs, asIs + area, orIndex);
    } else {
        const std::uint8_t clearAt = map[clearIndex];
        for (std::size_t i = 0; i < area; ++i) {
            const std::uint8_t at = map[asIs[i]];
            orIndex[i] = at;
            either[i] = int{cleared[i]} == clearByte ? clearAt : at;
        }
    }
    if (toGlobal)
        Prepare(layout, eitherColours_, eitherIndices_, &global, job, &map);
    else
        Prepare(layout, eitherColours_, eitherIndices_, nullptr, job);
    std::swap(job.orIndices, eitherOr_);
    return true;
}

void GifFrameEncoder::PrepareWithTable(const Layout& layout, const ColourIndex& colours,
                                       std::vector<std::uint8_t>& indices, GlobalColourTable& global,
                                       FrameJob& job, std::vector<std::uint8_t>* alsoIndices) {
    std::array<std::uint8_t, 256> map{};
    if (MapToGlobal(colours, global, map)) {
        Remap(indices, colours.Count(), map);
        if (alsoIndices) Remap(*alsoIndices, colours.Count(), map);
        Prepare(layout, colours, indices, &global, job, &map);
    } else {
        Prepare(layout, colours, indices, nullptr, job);
    }
}

template <class T>
std::uint64_t GifFrameEncoder::Reduce(const FrameInput<T>& frame) {
    const T* picture = frame.picture;
    const T* base = frame.base;
    const Pixel* colourOf = frame.colourOf;
    const std::uint8_t* fresh = frame.fresh;
    const int canvasWidth = frame.canvasWidth;
    const FrameRect rect = frame.rect;
    const std::size_t area = rect.Area();
    wantPixels_.resize(area);
    shownPixels_.resize(area);
    if (fresh) freshPixels_.resize(area);
    std::size_t at = 0;
    for (int y = 0; y < rect.height; ++y) {
        const std::size_t offset =
            static_cast<std::size_t>(rect.top + y) * static_cast<std::size_t>(canvasWidth) +
            static_cast<std::size_t>(rect.left);
        for (int x = 0; x < rect.width; ++x, ++at) {
            const std::size_t i = offset + static_cast<std::size_t>(x);
            wantPixels_[at] = ColourOf(picture[i], colourOf);
            shownPixels_[at] = ColourOf(base[i], colourOf);
            if (fresh) freshPixels_[at] = fresh[i];
        }
    }
    const ReductionJob job{.want = wantPixels_.data(),
                           .shown = shownPixels_.data(),
                           .fresh = fresh ? freshPixels_.data() : nullptr,
                           .width = rect.width,
                           .height = rect.height};
    return reducer_.Reduce(job, colours_, indices_.data());
}

void GifFrameEncoder::WriteLoose(const GlobalColourTable& global, std::uint64_t error, FrameJob& job) {
    const std::array<Pixel, 256> colourOf = IndexColours(job, global);
    // The index of each opaque colour.
    ColourIndex colours;
    std::array<std::uint8_t, 256> indexOfColour{};
    for (std::size_t k = 0; k < colourOf.size(); ++k) {
        if (static_cast<int>(k) == job.transparent || colourOf[k] == 0 || colours.Find(colourOf[k]) >= 0)
            continue;
        const int position = colours.Add(colourOf[k]);
        if (position >= 0) indexOfColour[static_cast<std::size_t>(position)] = static_cast<std::uint8_t>(k);
    }
    const LooseIndices loose{.want = wantPixels_.data(),
                             .shown = shownPixels_.data(),
                             .colourOf = colourOf.data(),
                             .colours = &colours,
                             .indexOfColour = indexOfColour.data(),
                             .transparent = job.transparent,
                             .fraction = kLooseFraction,
                             .atLeast = kLooseAtLeast,
                             .budget = error / kLooseBudgetShare};
    job.record.clear();
    WriteFrameHead(job, job.record);
    lzw_.EncodeLoose(job.indices.data(), job.indices.size(), std::max(2, job.codeBits), loose, job.record);
}

std::array<Pixel, 256> GifFrameEncoder::IndexColours(const FrameJob& job, const GlobalColourTable& global) {
    std::array<Pixel, 256> colourOf{};
    const int entries = job.localTable ? static_cast<int>(job.table.size() / 3) : global.colours.Count();
    for (int k = 0; k < entries && k < 256; ++k) {
        const auto at = static_cast<std::size_t>(k);
        colourOf[at] = job.localTable
                           ? MakePixel(job.table[3 * at], job.table[3 * at + 1], job.table[3 * at + 2], 255)
                           : global.colours.Colours()[k];
    }
    return colourOf;
}

void GifFrameEncoder::PaintShown(const FrameJob& job, const GlobalColourTable& global, Pixel* base,
                                 int canvasWidth) {
    const std::array<Pixel, 256> colourOf = IndexColours(job, global);
    const std::uint8_t* index = job.indices.data();
    for (int y = 0; y < job.rect.height; ++y) {
        Pixel* row = base +
                     static_cast<std::size_t>(job.rect.top + y) * static_cast<std::size_t>(canvasWidth) +
                     static_cast<std::size_t>(job.rect.left);
        for (int x = 0; x < job.rect.width; ++x, ++index)
            if (*index != job.transparent) row[x] = colourOf[*index];
    }
}

void GifFrameEncoder::Prepare(const Layout& layout, const ColourIndex& colours,
                              std::vector<std::uint8_t>& indices, const GlobalColourTable* global,
                              FrameJob& job, const std::array<std::uint8_t, 256>* map) {
    const ColourIndex& table = global ? global->colours : colours;
    // Where each of the frame's colours sits in the table it is written with.
    auto at = [&](int i) {
        return map ? int{(*map)[static_cast<std::size_t>(i)]} : table.Find(colours.Colours()[i]);
    };
    job.rect = layout.rect;
    job.disposal = layout.disposal;
    job.delay = layout.delay;
    const int clear = colours.Find(0);
    job.transparent = clear >= 0 ? at(clear) : -1;
    // A local table is written whole; with the global one, the codes only
    // need to reach the highest entry this frame uses.
    int used = TableSize(colours.Count());
    if (global) {
        int highest = 0;
        for (int i = 0; i < colours.Count(); ++i) highest = std::max(highest, at(i));
        used = TableSize(highest + 1);
    }
    job.codeBits = Log2(used);
    job.localTable = global == nullptr;
    job.table.clear();
    if (job.localTable) AppendColourTable(colours, used, job.table);
    std::swap(job.indices, indices);
    job.orIndices.clear();
}

void WriteFrame(const FrameJob& job, GifLzwEncoder& lzw, std::vector<std::uint8_t>& out) {
    if (!job.record.empty()) {
        out.insert(out.end(), job.record.begin(), job.record.end());
        return;
    }
    WriteFrameHead(job, out);
    if (job.orIndices.empty())
        lzw.Encode(job.indices.data(), job.indices.size(), std::max(2, job.codeBits), out);
    else
        lzw.EncodeChoosing(job.indices.data(), job.orIndices.data(), job.indices.size(),
                           std::max(2, job.codeBits), out);
}

template bool GifFrameEncoder::Encode(const FrameInput<std::uint8_t>&, int, int, GlobalColourTable&, FrameJob&);
template bool GifFrameEncoder::Encode(const FrameInput<Pixel>&, int, int, GlobalColourTable&, FrameJob&);

}  // namespace imaging
