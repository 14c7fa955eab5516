// The GIF writer's store of encoded frames: in memory within its own limit
// and within what its parent budget (the frame stores' share of the
// process's) can spare, spilled beyond either, and copied out in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "imaging/base/MemoryBudget.h"
#include "imaging/files/StdioFile.h"
#include "imaging/gifwrite/GifFrameStore.h"
#include "support/TestSupport.h"

namespace {

TEST(GifFrameStoreTest, HoldsWithinTheLimitAndTheParentAndSpillsTheRestInOrder) {
    struct Case {
        const char* name;
        std::size_t limit;
        std::size_t parent;
        bool spills;
    };
    std::vector<std::uint8_t> bytes(3000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
    for (const Case& c : {Case{"both take it", 1 << 20, 1 << 20, false},
                          Case{"own limit short", 1000, 1 << 20, true},
                          Case{"parent short", 1 << 20, 1000, true}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        imaging::MemoryBudget parent(c.parent);
        {
            imaging::GifFrameStore store(dir.Path(), c.limit, parent);
            for (std::size_t at = 0; at < bytes.size(); at += 600) store.Append(bytes.data() + at, 600);
            EXPECT_EQ(store.SpilledBytes() > 0, c.spills);
            EXPECT_LE(store.MemoryBytes(), std::min(c.limit, c.parent));
            EXPECT_LE(parent.Reserved(), std::min(c.limit, c.parent));
            EXPECT_EQ(store.StoredBytes(), bytes.size());
            const std::filesystem::path out = dir.Path() / "out";
            imaging::FilePtr file = imaging::OpenFile(out, "wb");
            ASSERT_TRUE(file);
            store.CopyTo(file.get(), out);
            ASSERT_TRUE(imaging::CloseFile(file));
            EXPECT_EQ(testsupport::ReadFile(out), bytes);
        }
        EXPECT_EQ(parent.Reserved(), 0u);
    }
}

}  // namespace
