// The process's one memory budget: reservations that fit, that wait for
// another's to come back, that can never fit, and waits that are stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "imaging/base/MemoryBudget.h"

#if defined(__linux__)
#include <unistd.h>
#endif

namespace {

using imaging::MemoryBudget;
using imaging::MemoryReservation;
using Result = MemoryBudget::WaitResult;

enum class WhileWaiting { Nothing, OtherGivesBack, TotalRaised, Stop };

struct NeedCase {
    const char* name;
    std::size_t total;
    std::size_t parentTotal;  // 0: no parent
    std::size_t heldByOther;
    std::size_t need;
    WhileWaiting whileWaiting;
    Result expected;
    bool waits;  // whether keepGoing was asked, that is whether it waited
};
void PrintTo(const NeedCase& c, std::ostream* os) { *os << c.name; }

class ReserveWaitingTest : public ::testing::TestWithParam<NeedCase> {};

TEST_P(ReserveWaitingTest, TakesTheWholeNeedWaitsOrFails) {
    const NeedCase& c = GetParam();
    MemoryBudget parent(c.parentTotal);
    MemoryBudget budget(c.total, c.parentTotal != 0 ? &parent : nullptr);
    MemoryReservation other(budget);
    ASSERT_TRUE(other.TryGrow(c.heldByOther));

    // What happens while the reservation waits comes from another thread,
    // once the waiter has looked once, as another file's worker would do it.
    std::atomic<int> looks{0};
    std::atomic<bool> stop{false};
    std::thread helper([&] {
        if (c.whileWaiting == WhileWaiting::Nothing) return;
        while (looks.load() == 0) std::this_thread::yield();
        if (c.whileWaiting == WhileWaiting::OtherGivesBack) other.Clear();
        if (c.whileWaiting == WhileWaiting::TotalRaised) budget.SetTotal(c.total * 2);
        if (c.whileWaiting == WhileWaiting::Stop) stop = true;
    });
    const auto keepGoing = [&] {
        ++looks;
        return !stop.load();
    };
    const Result result = budget.ReserveWaiting(c.need, keepGoing, std::chrono::milliseconds(1));
    helper.join();

    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(looks.load() > 0, c.waits);
    const std::size_t held = c.whileWaiting == WhileWaiting::OtherGivesBack ? 0 : c.heldByOther;
    EXPECT_EQ(budget.Reserved(), held + (result == Result::Reserved ? c.need : 0));
    if (c.parentTotal != 0) {
        EXPECT_EQ(parent.Reserved(), budget.Reserved());
    }
    if (result == Result::Reserved) budget.Give(c.need);
}

INSTANTIATE_TEST_SUITE_P(
    Needs, ReserveWaitingTest,
    ::testing::Values(
        NeedCase{"FitsAtOnce", 100, 0, 30, 70, WhileWaiting::Nothing, Result::Reserved, false},
        NeedCase{"FitsTheWholeLimitAlone", 100, 0, 0, 100, WhileWaiting::Nothing, Result::Reserved, false},
        NeedCase{"WaitsThenProceedsWhenAnotherGivesBack", 100, 0, 60, 60, WhileWaiting::OtherGivesBack,
                 Result::Reserved, true},
        NeedCase{"WaitsThenProceedsWhenTheTotalIsRaised", 100, 0, 60, 60, WhileWaiting::TotalRaised,
                 Result::Reserved, true},
        NeedCase{"FailsAtOnceWhenLargerThanTheWholeLimit", 100, 0, 0, 101, WhileWaiting::Nothing,
                 Result::TooLarge, false},
        NeedCase{"FailsAtOnceEvenWhileOthersHold", 100, 0, 60, 101, WhileWaiting::Nothing, Result::TooLarge,
                 false},
        NeedCase{"FailsAtOnceWhenLargerThanAParent", 1000, 100, 0, 200, WhileWaiting::Nothing,
                 Result::TooLarge, false},
        NeedCase{"WaitsForAParent", 1000, 100, 60, 60, WhileWaiting::OtherGivesBack, Result::Reserved, true},
        NeedCase{"StoppedWhileWaitingTakesNothing", 100, 0, 60, 60, WhileWaiting::Stop, Result::Stopped,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two workers whose needs cannot both fit share the budget by turns; what
// they take is never more than the total at once.
TEST(MemoryBudgetTest, WorkersTakeTurnsWithinTheTotal) {
    MemoryBudget budget(100);
    std::atomic<std::size_t> most{0};
    const auto worker = [&] {
        for (int i = 0; i < 50; ++i) {
            MemoryReservation r(budget);
            ASSERT_EQ(r.GrowWaiting(60, [] { return true; }), Result::Reserved);
            std::size_t seen = budget.Reserved();
            std::size_t known = most.load();
            while (seen > known && !most.compare_exchange_weak(known, seen)) {
            }
        }
    };
    std::thread a(worker);
    std::thread b(worker);
    a.join();
    b.join();
    EXPECT_LE(most.load(), 100u);
    EXPECT_EQ(budget.Reserved(), 0u);
}

// The frame stores' share is a budget within the process's: what a store
// takes is counted there too, and the share never passes it.
TEST(MemoryBudgetTest, StoresShareIsWithinTheProcessBudget) {
    MemoryBudget& process = MemoryBudget::Process();
    MemoryBudget& stores = MemoryBudget::Stores();
    EXPECT_EQ(stores.Total(), MemoryBudget::kDefaultStoreBudget);
    EXPECT_GE(process.Total(), MemoryBudget::kDefaultStoreBudget);
    EXPECT_LE(stores.Limit(), process.Total());
    const std::size_t before = process.Reserved();
    {
        MemoryReservation r(stores);
        ASSERT_TRUE(r.TryGrow(1000));
        EXPECT_EQ(process.Reserved(), before + 1000);
        EXPECT_FALSE(r.TryGrow(MemoryBudget::kDefaultStoreBudget));
    }
    EXPECT_EQ(process.Reserved(), before);
}

TEST(MemoryBudgetTest, DefaultIsHalfThePhysicalMemory) {
    const std::size_t total = MemoryBudget::DefaultProcessTotal();
    EXPECT_EQ(MemoryBudget::Process().Total(), total);
#if defined(__linux__)
    const unsigned long long physical = static_cast<unsigned long long>(sysconf(_SC_PHYS_PAGES)) *
                                        static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(total, static_cast<std::size_t>(physical / 2));
#else
    EXPECT_GT(total, 0u);
#endif
}

}  // namespace
