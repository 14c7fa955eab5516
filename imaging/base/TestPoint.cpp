/*
 * Holds one process-wide handler in an atomic; TestPoint loads it once, so the pointer tested is
 * the one called.
 */
#include "imaging/base/TestPoint.h"

#include <atomic>

namespace imaging {
namespace {
std::atomic<TestPointHandler> installed{nullptr};
}

TestPointHandler SetTestPointHandler(TestPointHandler handler) { return installed.exchange(handler); }

void TestPoint(const char* name) {
    if (const TestPointHandler handler = installed.load()) handler(name);
}

}  // namespace imaging
