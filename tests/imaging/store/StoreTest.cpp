// The frame stores' shared pieces: packed bytes come back exactly, in memory
// and spilled, and refuse to unpack to another size; memory budgets nest and
// are shared, reservations give their bytes back; a store part keeps what
// its share holds and spills the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>
#include <vector>

#include "imaging/base/Error.h"
#include "imaging/base/MemoryBudget.h"
#include "imaging/store/PackedBytes.h"
#include "imaging/store/StorePart.h"
#include "support/TestSupport.h"

namespace {

using imaging::MemoryBudget;
using imaging::MemoryReservation;
using imaging::PackedBytes;

std::vector<std::uint8_t> Bytes(std::size_t size, bool noise) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 random(4);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(noise ? random() : (i / 1000) % 3);
    return bytes;
}

TEST(PackedBytesTest, ComeBackExactlyInMemoryAndSpilled) {
    struct Case {
        const char* name;
        std::size_t size;
        bool noise;
    };
    testsupport::TempDir dir;
    imaging::SpillFile file(dir.Path());
    std::vector<std::uint8_t> scratch;
    for (const Case& c :
         {Case{"nothing", 0, true}, Case{"one byte", 1, true}, Case{"stored as it is", 511, true},
          Case{"smallest packed", 512, false}, Case{"noise", 5000, true},
          Case{"blocks and a bit", (std::size_t{3} << 20) + 3, false},
          Case{"noise blocks", (std::size_t{1} << 20) + 1, true}}) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> input = Bytes(c.size, c.noise);
        PackedBytes packed = PackedBytes::Pack(input.data(), input.size(), scratch);
        EXPECT_EQ(packed.RawSize(), c.size);
        if (!c.noise) {
            EXPECT_LT(packed.PackedSize(), c.size / 10);
        }
        std::vector<std::uint8_t> out(c.size + 1, 0xAB);
        packed.Unpack(out.data(), c.size);
        EXPECT_TRUE(std::equal(input.begin(), input.end(), out.begin()));
        EXPECT_EQ(out.back(), 0xAB);  // nothing written past the end
        // Another size is refused, not written.
        const auto refused = testsupport::ErrorOf([&] { packed.Unpack(out.data(), c.size + 1); });
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code, imaging::ErrorCode::StoredFrameDamaged);

        const std::size_t size = packed.PackedSize();
        packed.SpillTo(file);
        EXPECT_EQ(packed.Spilled(), size > 0);
        EXPECT_EQ(packed.ByteSize(), 0u);
        EXPECT_EQ(packed.PackedSize(), size);
        std::fill(out.begin(), out.end(), 0xAB);
        packed.Unpack(out.data(), c.size);
        EXPECT_TRUE(std::equal(input.begin(), input.end(), out.begin()));
    }
}

// A store part packs block by block: blocks stay in memory while each can be
// reserved, and from the first that cannot, all of them go to the spill
// file, so a canvas that packs poorly is never held whole on its way there.
TEST(PackedBytesTest, KeepsBlockByBlockAndSpillsFromTheFirstThatDoesNotFit) {
    struct Case {
        const char* name;
        std::size_t budget;
        bool spilled;
        int checks;  // a block packed, or a held block moved to the file
    };
    const std::vector<std::uint8_t> input = Bytes((std::size_t{4} << 20) + 5, true);  // five blocks of noise
    for (const Case& c : {Case{"all held", std::size_t{6} << 20, false, 5},
                          Case{"two blocks held, then spilled", (std::size_t{5} << 19), true, 7},
                          Case{"nothing held", 0, true, 5}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        MemoryBudget parent(std::size_t{64} << 20);
        imaging::StorePart part(c.budget, dir.Path(), parent);
        std::vector<std::uint8_t> scratch;
        std::size_t most = 0;
        int blocks = 0;
        PackedBytes packed = part.Pack(input.data(), input.size(), scratch, [&] {
            ++blocks;
            most = std::max(most, parent.Reserved());
        });
        EXPECT_EQ(blocks, c.checks);
        EXPECT_LE(most, c.budget);
        EXPECT_EQ(packed.Spilled(), c.spilled);
        EXPECT_EQ(part.HeldBytes(), c.spilled ? 0u : packed.ByteSize());
        EXPECT_EQ(part.SpilledBytes(), c.spilled ? packed.PackedSize() : 0u);
        // Only a block's scratch, never a canvas's.
        EXPECT_LT(scratch.size(), std::size_t{3} << 20);
        std::vector<std::uint8_t> out(input.size());
        int unpacked = 0;
        packed.Unpack(out.data(), out.size(), [&] { ++unpacked; });
        EXPECT_EQ(out, input);
        EXPECT_EQ(unpacked, 5);
    }
}

// Packing, spilling and unpacking look at the check after every block, so
// a stop on a huge canvas is seen within a block.
TEST(PackedBytesTest, CheckAfterEveryBlockStopsTheStep) {
    struct Stop {};
    const std::vector<std::uint8_t> input = Bytes((std::size_t{3} << 20) + 1, false);  // four blocks
    std::vector<std::uint8_t> scratch;
    int left = 2;
    const auto stopAfterTwo = [&left] {
        if (--left == 0) throw Stop{};
    };
    EXPECT_THROW(PackedBytes::Pack(input.data(), input.size(), scratch, stopAfterTwo), Stop);

    PackedBytes packed = PackedBytes::Pack(input.data(), input.size(), scratch);
    std::vector<std::uint8_t> out(input.size());
    left = 2;
    EXPECT_THROW(packed.Unpack(out.data(), out.size(), stopAfterTwo), Stop);
    testsupport::TempDir dir;
    imaging::SpillFile file(dir.Path());
    left = 2;
    EXPECT_THROW(packed.SpillTo(file, stopAfterTwo), Stop);
    EXPECT_FALSE(packed.Spilled());
    packed.Unpack(out.data(), out.size());
    EXPECT_EQ(out, input);
}

TEST(MemoryBudgetTest, SharesOneBudgetAndGivesBytesBack) {
    MemoryBudget process(1000);
    MemoryBudget first(800, &process);
    MemoryBudget second(800, &process);
    {
        MemoryReservation a(first);
        EXPECT_TRUE(a.TryGrow(700));
        EXPECT_FALSE(a.TryGrow(101));  // past its own share
        MemoryReservation b(second);
        EXPECT_FALSE(b.TryGrow(301));  // past what the process has left
        EXPECT_EQ(second.Reserved(), 0u);
        EXPECT_TRUE(b.TryGrow(300));
        EXPECT_EQ(process.Reserved(), 1000u);
        // Taken regardless, and counted.
        b.Grow(50);
        EXPECT_EQ(process.Reserved(), 1050u);
        a.Shrink(200);
        EXPECT_FALSE(b.TryGrow(200));  // the process is still past its total
        EXPECT_TRUE(b.TryGrow(150));
        MemoryReservation moved = std::move(a);
        EXPECT_EQ(a.Bytes(), 0u);
        EXPECT_EQ(moved.Bytes(), 500u);
        EXPECT_EQ(first.Reserved(), 500u);
    }
    EXPECT_EQ(first.Reserved(), 0u);
    EXPECT_EQ(second.Reserved(), 0u);
    EXPECT_EQ(process.Reserved(), 0u);
    // Nothing can be reserved without a budget.
    MemoryReservation none;
    EXPECT_FALSE(none.TryGrow(1));
    EXPECT_TRUE(none.TryGrow(0));
}

// Two parts share one budget: the second spills what the first holds, and
// gets it once the first starts over.
TEST(StorePartTest, KeepsWhatTheBudgetsHoldAndSpillsTheRest) {
    testsupport::TempDir dir;
    MemoryBudget process(10000);
    imaging::StorePart first(100000, dir.Path(), process);
    imaging::StorePart second(100000, dir.Path(), process);
    std::vector<std::uint8_t> scratch;
    const std::vector<std::uint8_t> input = Bytes(3000, true);
    std::vector<PackedBytes> kept;
    for (int i = 0; i < 4; ++i) {
        kept.push_back(PackedBytes::Pack(input.data(), input.size(), scratch));
        first.Keep(kept.back());
    }
    EXPECT_FALSE(kept[2].Spilled());
    EXPECT_TRUE(kept[3].Spilled());
    EXPECT_EQ(first.SpilledBytes(), kept[3].PackedSize());
    PackedBytes other = PackedBytes::Pack(input.data(), input.size(), scratch);
    second.Keep(other);
    EXPECT_TRUE(other.Spilled());
    EXPECT_EQ(second.HeldBytes(), 0u);
    kept.clear();
    first.StartOver();
    PackedBytes again = PackedBytes::Pack(input.data(), input.size(), scratch);
    second.Keep(again);
    EXPECT_FALSE(again.Spilled());
    for (const PackedBytes* p : {&other, &again}) {
        std::vector<std::uint8_t> out(input.size());
        p->Unpack(out.data(), out.size());
        EXPECT_EQ(out, input);
    }
    // Its own share bounds a part too.
    imaging::StorePart small(4000, dir.Path(), process);
    PackedBytes a = PackedBytes::Pack(input.data(), input.size(), scratch);
    PackedBytes b = PackedBytes::Pack(input.data(), input.size(), scratch);
    small.Keep(a);
    small.Keep(b);
    EXPECT_FALSE(a.Spilled());
    EXPECT_TRUE(b.Spilled());
}

// A spill that cannot be made or written fails with the folder and the
// system's reason, and the bytes stay where they were.
TEST(StorePartTest, FailsWithTheSystemsReasonWhenASpillFails) {
    struct Case {
        const char* name;
        bool missingFolder;
        imaging::ErrorCode code;
        std::errc system;
    };
    for (const Case& c :
         {Case{"folder missing", true, imaging::ErrorCode::SpillCreate, std::errc::no_such_file_or_directory},
          Case{"not a folder", false, imaging::ErrorCode::SpillCreate, std::errc::not_a_directory},
          Case{"file too large", false, imaging::ErrorCode::SpillWrite, std::errc::file_too_large}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        std::filesystem::path folder = dir.Path();
        if (c.missingFolder) folder = dir / "missing";
        if (c.system == std::errc::not_a_directory) {
            testsupport::WriteFile(dir / "file", {1});
            folder = dir / "file";
        }
        imaging::StorePart part(0, folder);
        std::vector<std::uint8_t> scratch;
        const std::vector<std::uint8_t> input = Bytes(3000, true);
        PackedBytes packed = PackedBytes::Pack(input.data(), input.size(), scratch);
        std::optional<imaging::Error> error;
        {
            std::optional<testsupport::FileSizeLimit> limit;
            if (c.code == imaging::ErrorCode::SpillWrite) limit.emplace(100);
            error = testsupport::ErrorOf([&] { part.Keep(packed); });
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, c.code) << imaging::Describe(*error);
        EXPECT_EQ(error->path, folder);
        EXPECT_EQ(error->system, c.system);
        EXPECT_FALSE(packed.Spilled());
        EXPECT_EQ(part.HeldBytes(), 0u);
        std::vector<std::uint8_t> out(input.size());
        packed.Unpack(out.data(), out.size());
        EXPECT_EQ(out, input);
    }
}

}  // namespace
