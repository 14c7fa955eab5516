// Standard input and pipes read into the temporary folder, in process, with a
// writer thread on a named pipe: an endless writer is stopped by each limit,
// and what was read is left nowhere; a WebP is read to its RIFF size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/StdStreams.h"
#include "imaging/base/Error.h"
#include "reverse/EngineFixture.h"
#include "support/TestSupport.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes head into the pipe, then fill over and over (a pause after each)
// while a reader holds it (forever when fill is not empty), until the reader goes.
class PipeWriter {
public:
    PipeWriter(const fs::path& pipe, std::string head, std::string fill,
               std::chrono::milliseconds pause = std::chrono::milliseconds(0))
        : thread_([this, pipe, head = std::move(head), fill = std::move(fill), pause] {
              const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
              if (fd < 0) return;
              bool open = WriteAll(fd, head);
              while (open && !fill.empty() && !done_.load()) {
                  open = WriteAll(fd, fill);
                  if (pause.count() > 0) std::this_thread::sleep_for(pause);
              }
              // Held open without more bytes until the test ends: an input that never ends.
              while (open && !done_.load()) std::this_thread::sleep_for(5ms);
              ::close(fd);
          }) {}
    ~PipeWriter() {
        done_.store(true);
        thread_.join();
    }

private:
    static bool WriteAll(int fd, const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t written = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (written < 0) return errno == EINTR;  // EPIPE once the reader has gone
            at += static_cast<std::size_t>(written);
        }
        return true;
    }

    std::atomic<bool> done_{false};
    std::thread thread_;
};

class SpoolTest : public ::testing::Test {
protected:
    SpoolTest() {
        // A writer whose reader went gets EPIPE instead of ending the tests.
        ::signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(::mkfifo(Pipe().c_str(), 0600), 0);
    }
    fs::path Pipe() const { return files_.Path() / "pipe"; }
    const fs::path& TempFolder() const { return temp_.Path(); }

    // The reason the spool of the pipe failed with, or nullopt when it read to its end.
    std::optional<imaging::Error> SpoolFailure(const cli::SpoolLimits& limits) {
        try {
            const cli::StandardInputSpool spool(TempFolder(), stop_, Pipe(), limits);
            spooledBytes_ = fs::file_size(spool.Path());
            return std::nullopt;
        } catch (const imaging::ImagingError& e) {
            return e.error();
        }
    }

    testsupport::TempDir files_;
    testsupport::TempDir temp_;
    std::atomic<bool> stop_{false};
    std::uintmax_t spooledBytes_ = 0;
};

const std::string kNoise(std::size_t{1} << 16, 'x');

struct EndlessCase {
    const char* name;
    std::string head;
    std::string fill;  // empty: nothing more, the pipe held open
    std::chrono::milliseconds pause;  // after each fill
    std::function<void(cli::SpoolLimits&)> limit;
    imaging::ErrorCode code;
    std::string reason;
};
void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.name; }

class EndlessPipeTest : public SpoolTest, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(EndlessPipeTest, FailsWithTheLimitsReasonAndLeavesNothing) {
    const EndlessCase& c = GetParam();
    cli::SpoolLimits limits;
    c.limit(limits);
    std::optional<imaging::Error> failure;
    {
        const PipeWriter writer(Pipe(), c.head, c.fill, c.pause);
        failure = SpoolFailure(limits);
    }
    ASSERT_TRUE(failure) << "an endless pipe was read to an end";
    EXPECT_EQ(failure->code, c.code);
    EXPECT_EQ(imaging::Describe(*failure), c.reason);
    EXPECT_EQ(enginetest::Leftovers(TempFolder(), {}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Limits, EndlessPipeTest,
    ::testing::Values(
        EndlessCase{"InputLimit", "GIF89a", kNoise, 0ms,
                    [](cli::SpoolLimits& l) {
                        l.input.maxBytes = std::uint64_t{1} << 20;
                        l.input.maxBytesShownAs = "--max-input 1M";
                    },
                    imaging::ErrorCode::InputLimitPassed, "input larger than the limit (--max-input 1M)"},
        EndlessCase{"TimeLimitWhileBytesCome", std::string("\x89PNG\r\n\x1a\n", 8), kNoise, 2ms,
                    [](cli::SpoolLimits& l) {
                        l.maxTime = 200ms;
                        l.maxTimeShownAs = "--max-time 0.2";
                        // Bytes keep coming, with nothing but time to stop them.
                        l.tempFolderShare = 1.0;
                    },
                    imaging::ErrorCode::TimeLimitPassed, "took longer than the time limit (--max-time 0.2)"},
        EndlessCase{"TimeLimitWhileNothingComes", "GIF8", "", 0ms,
                    [](cli::SpoolLimits& l) {
                        l.maxTime = 100ms;
                        l.maxTimeShownAs = "--max-time 0.1";
                    },
                    imaging::ErrorCode::TimeLimitPassed, "took longer than the time limit (--max-time 0.1)"},
        // Without any limit given, a pipe takes at most a share of the free space.
        EndlessCase{"TemporaryFolderShare", "GIF89a", kNoise, 0ms,
                    [](cli::SpoolLimits& l) { l.tempFolderShare = 1e-12; },
                    imaging::ErrorCode::InputLimitPassed,
                    "input larger than the limit (0% of the temporary folder's free space, 0 MiB)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The RIFF size of a WebP bounds what is read of it: the endless bytes after
// it are no part of the file.
TEST_F(SpoolTest, WebPIsReadToItsRiffSize) {
    const std::string head("RIFF\x64\0\0\0WEBPVP8X", 16);
    {
        const PipeWriter writer(Pipe(), head, kNoise);
        EXPECT_EQ(SpoolFailure({}), std::nullopt);
    }
    EXPECT_EQ(spooledBytes_, 100u + 8u);
    EXPECT_EQ(enginetest::Leftovers(TempFolder(), {}), std::vector<std::string>{});
}

// A stop reaches the reading while the pipe gives nothing.
TEST_F(SpoolTest, StopEndsTheReading) {
    const PipeWriter writer(Pipe(), "GIF89a", "");
    std::thread stopper([this] {
        std::this_thread::sleep_for(50ms);
        stop_.store(true);
    });
    try {
        const cli::StandardInputSpool spool(TempFolder(), stop_, Pipe(), {});
        ADD_FAILURE() << "read to an end";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(EINTR, std::generic_category()));
    }
    stopper.join();
    EXPECT_EQ(enginetest::Leftovers(TempFolder(), {}), std::vector<std::string>{});
}

}  // namespace
}  // namespace clitest
