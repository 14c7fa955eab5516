/*
 * Answers the page's two requests, describing an animation file and reversing one, with JSON text
 * built by hand. A reversal parses its options first, has the run planned, passes the planned
 * source to an engine created for that one call, and turns the result into a status, an output
 * path, an error and lists of damage and notes. While frames are being done, PageHost sits between
 * the engine and the caller's progress sink and thins out the counts. Failures from bad options,
 * refused plans, engine results and the exceptions caught here all end as JSON whose reason has
 * been escaped by JsonString. No state is kept here from one call to the next.
 */
#include "web/engine/WebEngine.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "imaging/anim/Animation.h"
#include "imaging/base/Error.h"
#include "imaging/base/MemoryBudget.h"
#include "imaging/format/FileFormat.h"
#include "imaging/gifread/GifDecoder.h"
#include "reverse/OutputNotes.h"
#include "reverse/OutputPlan.h"
#include "reverse/ReverseEngine.h"
#include "reverse/RunTexts.h"

namespace web {
namespace {

namespace fs = std::filesystem;

// Progress is told at most this often (and always for the last frame).
constexpr auto kProgressGap = std::chrono::milliseconds(50);

// The options of one file, as zintaro-cli's --boomerang, --quality and --strict.
struct FileOptions {
    bool boomerang = false;
    // Unset is a setting of its own, distinct from 0: it reaches the writer as an empty optional,
    // and Reverse tells OutputNotes whether a quality was given.
    std::optional<int> quality;
    bool strict = false;
};

// Reads the flat JSON object of options: keys with true, false, null or a
// whole number. Empty text is no options. Unknown keys are left alone, so a
// newer page works with this engine. The error's text, or empty.
std::string ParseOptions(const std::string& text, FileOptions& options) {
    // The read position never passes text.size(). The compare calls below rely on that, since
    // std::string::compare throws when its start lies beyond the end, while a start exactly at the
    // end just fails to match.
    std::size_t at = 0;
    const auto skip = [&] {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    };
    // Consumes c if it is the next character after any white space. On a mismatch only the white
    // space is consumed, so another character can be tried at once, as the loop does with ',' and
    // then '}'.
    const auto take = [&](char c) {
        skip();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    skip();
    if (at == text.size()) return {};
    if (!take('{')) return "options: not a JSON object";
    // The empty object has to be taken here, because the loop below demands a key on each pass.
    // For the same reason a comma just before the closing brace is refused as a key that is not a
    // string.
    if (take('}')) return {};
    do {
        if (!take('"')) return "options: a key is not a string";
        // The key runs to the very next quote and is taken as it stands; backslash escapes are not
        // interpreted.
        const std::size_t end = text.find('"', at);
        if (end == std::string::npos) return "options: a key does not end";
        const std::string key = text.substr(at, end - at);
        at = end + 1;
        if (!take(':')) return "options: no value for " + key;
        skip();
        std::optional<bool> flag;
        bool null = false;
        std::optional<long> number;
        if (text.compare(at, 4, "true") == 0) {
            flag = true;
            at += 4;
        } else if (text.compare(at, 5, "false") == 0) {
            flag = false;
            at += 5;
        } else if (text.compare(at, 4, "null") == 0) {
            null = true;
            at += 4;
        } else {
            const std::size_t start = at;
            if (at < text.size() && text[at] == '-') ++at;
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
            // Refuses an empty run of digits, a lone minus sign and anything longer than nine
            // characters, the sign included. Nine characters keep std::stol within a 32-bit long:
            // 999999999 passes, 1234567890 does not. Strings, arrays and nested objects end here
            // too, even under an unknown key. A value such as 1.5 gets past with 1 and then fails
            // at the '.', where a comma or brace is expected.
            if (at == start || (at == start + 1 && text[start] == '-') || at - start > 9)
                return "options: the value of " + key + " is not true, false, null or a whole number";
            number = std::stol(text.substr(start, at - start));
        }
        // Values are stored as they are met, so a repeated key keeps its last value, and an error
        // further on leaves options partly filled. The caller must not use them once an error text
        // comes back.
        if (key == "boomerang" || key == "strict") {
            if (!flag) return "options: " + key + " must be true or false";
            (key == "boomerang" ? options.boomerang : options.strict) = *flag;
        } else if (key == "quality") {
            if (null) {
                // Clears a number set by an earlier quality key in the same object, so null means
                // unset wherever it appears.
                options.quality.reset();
            } else if (number && *number >= 0 && *number <= 100) {
                options.quality = static_cast<int>(*number);
            } else {
                return "options: quality must be null or 0 to 100";
            }
        }
    } while (take(','));
    if (!take('}')) return "options: the object does not end";
    skip();
    if (at != text.size()) return "options: text after the object";
    return {};
}

// Joins the items as a JSON array of strings, each escaped on its own; no items give [].
std::string JsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + JsonString(items[i]);
    return out + "]";
}

// Uses the overload that reports through error_code, so a file whose size cannot be read gives 0
// instead of an exception.
std::uintmax_t SizeOf(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// The shift by 20 turns bytes into whole units of 1048576, rounding down: 536870912 is shown as
// 512 MB.
std::string PageMemoryPassed() {
    return "too large for the memory this page may use (" +
           std::to_string(imaging::MemoryBudget::Process().Total() >> 20) + " MB)";
}

// Whether the failure, or one behind it, is the temporary folder full: in the
// page that folder is the worker's memory.
bool TempFolderFull(const imaging::Error& error) {
    // Walks from the outermost error down its chain of causes, because a full folder may be
    // wrapped in a more general failure.
    for (const imaging::Error* e = &error; e != nullptr; e = e->cause.get()) {
        if (e->code == imaging::ErrorCode::TempFolderTooSmall) return true;
        // A spill file can fail for other reasons, so these two codes count only when the system
        // error says that no space was left.
        if ((e->code == imaging::ErrorCode::SpillWrite || e->code == imaging::ErrorCode::SpillCreate) &&
            e->system == std::errc::no_space_on_device)
            return true;
    }
    return false;
}

// The reason a user reads, as zintaro-cli words it but for the page: content
// of no format it reads is said as such, and the memory limit is the page's.
std::string FailureReason(const reverse::ReverseResult& result, const fs::path& source) {
    // Damage is looked at before the error, so a result that carries both is reported as damaged.
    if (result.damage) return "damaged (" + reverse::DamageText(*result.damage) + ")";
    if (!result.error) return "failed";
    // A copy, because the path may be cleared below while the result stays const.
    imaging::Error error = *result.error;
    if (error.code == imaging::ErrorCode::NotGif) {
        std::error_code unknown;
        // file_size runs first and fills unknown, which is then tested. A file that cannot be
        // measured is therefore not called empty.
        const bool empty = fs::file_size(source, unknown) == 0 && !unknown;
        return imaging::Describe(
            imaging::Error(empty ? imaging::ErrorCode::EmptyFile : imaging::ErrorCode::NotAnimation));
    }
    // When reading the source itself failed, the cause says more than the wrapper and is described
    // in its place. Without a cause, the path is dropped from the copy before the later lines
    // describe it. A failed read of another path keeps its path.
    if (error.code == imaging::ErrorCode::ReadFailed && error.path == source) {
        if (error.cause) return imaging::Describe(*error.cause);
        error.path.clear();
    }
    if (error.code == imaging::ErrorCode::MemoryLimitPassed || TempFolderFull(error)) return PageMemoryPassed();
    return imaging::Describe(error);
}

// The notes zintaro-cli gives, with the page's name for its quality setting.
const reverse::NoteWording kPageWording{"APNG", "the quality", "choose a quality"};

// Hands the engine's frame counts on, no more often than kProgressGap.
class PageHost : public reverse::ReverseHost {
public:
    // Only a reference to the sink is kept, so the sink must outlive the host. In Reverse it is
    // the caller's argument, which lasts for the whole call.
    explicit PageHost(const ProgressSink& progress) : progress_(progress) {}

    // The opening (0, total) skips the gap check, so the page learns the total before any frame is
    // done.
    void FramesStarted(std::uint32_t total) override { Tell(0, total, true); }
    void FrameDone(std::uint32_t done, std::uint32_t total) override { Tell(done, total, done == total); }
    // The page cancels by ending the worker: nothing to look at here.
    void ProcessMessages() override {}

private:
    void Tell(std::uint32_t done, std::uint32_t total, bool always) {
        if (!progress_) return;
        const auto now = std::chrono::steady_clock::now();
        // The gap is measured from the last count passed on, not the last one received. After a
        // count told at 0 ms, one at 30 ms is dropped and one at 50 ms goes through. Dropped
        // counts are not queued; the next one told carries the newer number.
        if (!always && now - told_ < kProgressGap) return;
        told_ = now;
        progress_(done, total);
    }

    const ProgressSink& progress_;
    std::chrono::steady_clock::time_point told_{};
};

// Has the same keys as the answer Reverse builds after a run, so the page can read either without
// checking which fields exist.
std::string Failed(const std::string& reason) {
    return R"({"status":"failed","output":"","name":"","frames":0,"error":)" + JsonString(reason) +
           R"(,"damage":[],"notes":[]})";
}

}  // namespace

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // The unsigned copy matters for the control character test: where char is signed, the
        // bytes of non-ASCII UTF-8 text are negative and would pass as below 0x20. As it is, they
        // are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (byte < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string Probe(const std::string& path) {
    const auto refuse = [](const std::string& reason) {
        return R"({"ok":false,"error":)" + JsonString(reason) + "}";
    };
    try {
        std::optional<imaging::AnimationFormat> format = imaging::SniffFormat(fs::path(path));
        if (!format) {
            const bool empty = SizeOf(path) == 0;
            return refuse(imaging::Describe(
                imaging::Error(empty ? imaging::ErrorCode::EmptyFile : imaging::ErrorCode::NotAnimation)));
        }
        int width = 0;
        int height = 0;
        std::uint32_t frames = 0;
        if (*format == imaging::AnimationFormat::Gif) {
            // The index only: one pass over the file, nothing decoded.
            const imaging::GifDecoder decoder{fs::path(path)};
            // A GIF is refused only if the decoder has neither an image nor the without-image
            // state; the latter is answered below as one frame.
            if (!decoder.HasImage() && !decoder.WithoutImage()) return refuse(decoder.ErrorReason());
            width = decoder.Width();
            height = decoder.Height();
            frames = decoder.WithoutImage() ? 1 : decoder.GetFrameCount(imaging::FrameDimensionTime);
        } else {
            const std::unique_ptr<imaging::AnimationSource> source = imaging::OpenAnimation(path, *format);
            width = source->Width();
            height = source->Height();
            frames = source->FrameCount();
        }
        // The format name goes in without JsonString, so the names, pngName among them, must stay
        // free of quotes and backslashes.
        return std::string(R"({"ok":true,"format":")") + reverse::FormatName(*format, kPageWording.pngName) +
               R"(","width":)" + std::to_string(width) + R"(,"height":)" + std::to_string(height) +
               R"(,"frames":)" + std::to_string(frames) + "}";
    } catch (const imaging::ImagingError& e) {
        return refuse(imaging::Describe(e.error()));
    } catch (const std::exception& e) {
        return refuse(e.what());
    }
}

std::string Reverse(const std::string& path, const std::string& outFolder, const std::string& optionsText,
                    const ProgressSink& progress) {
    FileOptions options;
    // Bad options end the call before the planner or the engine sees the file.
    if (std::string error = ParseOptions(optionsText, options); !error.empty()) return Failed(error);
    try {
        const reverse::FrameOrder order =
            options.boomerang ? reverse::FrameOrder::Boomerang : reverse::FrameOrder::Reversed;
        // The planner zintaro-cli uses: the output's name, and what it refuses.
        const std::vector<reverse::PlannedFile> plan =
            reverse::PlanRun({fs::path(path)}, fs::path(outFolder), order, {false, false});
        if (plan.empty()) return Failed("nothing to reverse");
        // Only one path is planned, so the first entry is the one to look at, and its refusal has
        // to be checked before the engine is given its source and folder.
        if (plan.front().refusal) return Failed(plan.front().RefusalReason());

        reverse::ReverseEngine engine;
        reverse::FileLimits limits;
        limits.refuseDamaged = options.strict;
        engine.SetLimits(limits);
        imaging::AnimationWriteSettings writing;
        writing.quality = options.quality;
        PageHost host(progress);
        const reverse::ReverseResult result =
            engine.ReverseFile(host, plan.front().source, plan.front().outputFolder, order, {}, writing);

        const char* status = result.Written() ? "written" : result.Cancelled() ? "cancelled" : "failed";
        std::vector<std::string> damage;
        std::vector<std::string> notes;
        std::string error;
        if (result.Written()) {
            // Damage in a written file is listed beside the success; when nothing was written,
            // FailureReason puts it into the error text instead.
            if (result.damage) damage.push_back(reverse::DamageText(*result.damage));
            notes = reverse::OutputNotes(result, plan.front().source, plan.front().source,
                                         options.quality.has_value(), kPageWording);
        } else if (!result.Cancelled()) {
            // A cancelled run skips both branches, so its error, damage and notes stay empty and
            // only the status tells what happened.
            error = FailureReason(result, plan.front().source);
        }
        // Without a written file the path is empty, which makes both output and name empty strings
        // in the answer.
        const fs::path output = result.Written() ? result.output : fs::path();
        return std::string(R"({"status":")") + status + R"(","output":)" + JsonString(output.string()) +
               R"(,"name":)" + JsonString(output.filename().string()) + R"(,"frames":)" +
               std::to_string(result.frames) + R"(,"error":)" + JsonString(error) + R"(,"damage":)" +
               JsonList(damage) + R"(,"notes":)" + JsonList(notes) + "}";
    } catch (const imaging::ImagingError& e) {
        return Failed(imaging::Describe(e.error()));
    } catch (const std::bad_alloc&) {
        // Must stand before the std::exception handler, which would otherwise catch bad_alloc and
        // give its bare what() text instead of the page's memory message.
        return Failed(PageMemoryPassed());
    } catch (const std::exception& e) {
        return Failed(e.what());
    }
}

}  // namespace web
