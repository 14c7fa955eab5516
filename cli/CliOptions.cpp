/*
 * Turns the arguments after the program name into a CliOptions or a single error text.
 * ParseCommandLine walks the arguments with one index and lends it by reference to ReadLongOption
 * and ReadShortOptions, which move it on when an option's value sits in the next argument. Both
 * hand a letter and its value to Apply, where options are checked and stored. Errors travel as
 * strings, empty meaning success, and the first one ends the walk. The value parsers below take a
 * text whole or return nullopt, so trailing characters are refused and not dropped.
 */
#include "CliOptions.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "ShownName.h"

namespace cli {
namespace {

// More workers than this only cost memory: each holds a file's frames in flight.
constexpr unsigned kMaxJobs = 256;

// --boomerang has no short form: its key can never come from a bundle.
constexpr char kBoomerang = '\0';
// Nor have the limits; a bundle refuses their keys.
constexpr char kMaxTime = '\1';
// These codes only have to differ from one another and from the real letters, since Apply switches
// on both kinds together.
constexpr char kMaxOutput = '\2';
constexpr char kStrict = '\3';
constexpr char kQuality = '\4';
constexpr char kFrames = '\5';
constexpr char kMaxInput = '\6';
constexpr char kMaxMemory = '\7';
// A new long-only code belongs in this test too. An argument can hold the raw byte itself, and
// ReadShortOptions would otherwise pass it to Apply as a valid option, with an empty value.
bool LongOnly(char letter) {
    return letter == kMaxTime || letter == kMaxOutput || letter == kStrict || letter == kQuality ||
           letter == kMaxInput || letter == kFrames || letter == kMaxMemory;
}

// Longer than any file should take, and still a count of nanoseconds far
// inside 64 bits.
constexpr std::uint64_t kMaxSeconds = 1'000'000'000;

// Long options, and the short letter each stands for.
struct LongOption {
    const char* name;
    char letter;
    // For an option with a short form this must agree with TakesValue: the long reader asks this
    // field, the short reader that function.
    bool takesValue;
};
// The order here is the order in which an ambiguous prefix lists its possibilities.
constexpr LongOption kLongOptions[] = {
    {"output-dir", 'd', true},
    {"jobs", 'j', true},
    {"boomerang", kBoomerang, false},
    {"quiet", 'q', false},
    {"verbose", 'v', false},
    {"force", 'f', false},
    {"help", 'h', false},
    {"version", 'V', false},
    {"max-time", kMaxTime, true},
    {"max-output", kMaxOutput, true},
    {"max-input", kMaxInput, true},
    {"max-memory", kMaxMemory, true},
    {"strict", kStrict, false},
    {"quality", kQuality, true},
    {"frames", kFrames, true},
};

bool TakesValue(char letter) { return letter == 'd' || letter == 'j'; }

// Reads the digits at text[at...] into value; false on overflow.
bool ReadDigits(const std::string& text, std::size_t& at, std::uint64_t& value, std::size_t& count) {
    // Both results start afresh, but at goes on from where the caller left it. No digits at all
    // still returns true, with count 0, so callers have to test the count themselves.
    value = 0;
    count = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++count) {
        const auto digit = static_cast<std::uint64_t>(text[at] - '0');
        // Tested before multiplying, as unsigned arithmetic would wrap silently. With value
        // 1844674407370955161 a digit 5 still fits and gives exactly UINT64_MAX; a digit 6 lowers
        // the bound to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// Applies one option; the error text when its value is unusable.
std::string Apply(char letter, const std::string& value, CliOptions& options) {
    // A repeated option overwrites what the earlier one stored, so the last wins. The value is
    // looked at only by the cases that take one.
    switch (letter) {
        case 'd':
            // Comes from "--output-dir=" or a separate empty argument; a -d with nothing after it
            // is reported by ReadShortOptions as lacking its argument.
            if (value.empty()) return "the output folder name is empty";
            options.outputDir = value;
            return {};
        case 'j': {
            unsigned jobs = 0;
            const char* end = value.data() + value.size();
            // from_chars skips no spaces and takes no sign for an unsigned, and the at != end test
            // refuses leftovers such as "4x". An explicit 0 is refused as well, although 0 is what
            // the field holds when no count was given.
            const auto [at, failure] = std::from_chars(value.data(), end, jobs);
            if (failure != std::errc() || at != end || jobs < 1 || jobs > kMaxJobs)
                return "invalid number of jobs " + ShownName(value, Quoting::Always) + " (1 to " +
                       std::to_string(kMaxJobs) + ")";
            options.jobs = jobs;
            return {};
        }
        case kBoomerang:
            options.order = reverse::FrameOrder::Boomerang;
            return {};
        case kMaxTime: {
            const std::optional<std::chrono::nanoseconds> limit = ParseTimeLimit(value);
            if (!limit)
                return "invalid time limit " + ShownName(value, Quoting::Always) +
                       " (seconds, or a number with s, m, h or d; more than 0)";
            options.limits.maxTime = limit;
            // Rebuilt from the option's full name, so "--max-time=90s" and a shortened spelling
            // both show as "--max-time 90s".
            options.limits.maxTimeShownAs = "--max-time " + value;
            return {};
        }
        case kMaxOutput: {
            const std::optional<std::uint64_t> limit = ParseSizeLimit(value);
            if (!limit)
                return "invalid output size limit " + ShownName(value, Quoting::Always) +
                       " (bytes, or a number with K, M or G)";
            options.limits.maxOutputBytes = limit;
            options.limits.maxOutputShownAs = "--max-output " + value;
            return {};
        }
        case kMaxInput: {
            const std::optional<std::uint64_t> limit = ParseSizeLimit(value);
            if (!limit)
                return "invalid input size limit " + ShownName(value, Quoting::Always) +
                       " (bytes, or a number with K, M or G)";
            options.input.maxBytes = limit;
            options.input.maxBytesShownAs = "--max-input " + value;
            return {};
        }
        case kMaxMemory: {
            const std::optional<std::uint64_t> limit = ParseSizeLimit(value);
            if (!limit)
                return "invalid memory limit " + ShownName(value, Quoting::Always) +
                       " (bytes, or a number with K, M or G)";
            options.maxMemory = limit;
            return {};
        }
        case 'q':
            options.quiet = true;
            options.verbose = false;
            return {};
        case 'v':
            options.verbose = true;
            options.quiet = false;
            return {};
        case 'f':
            options.force = true;
            return {};
        case kQuality: {
            int quality = -1;
            const char* end = value.data() + value.size();
            const auto [at, failure] = std::from_chars(value.data(), end, quality);
            // For an int from_chars does accept a minus sign, so "-5" parses and it is the range
            // test that refuses it.
            if (failure != std::errc() || at != end || quality < 0 || quality > 100)
                return "invalid quality " + ShownName(value, Quoting::Always) + " (0 to 100)";
            options.writing.quality = quality;
            return {};
        }
        case kFrames: {
            options.span = ParseFrameSpan(value);
            if (!options.span)
                return "invalid frame span " + ShownName(value, Quoting::Always) +
                       " (A-B or A-: frames counted from 0, B not before A)";
            options.spanShownAs = "--frames " + value;
            return {};
        }
        case kStrict:
            // Held twice, once for the command line and once in the limits that describe a file;
            // the two must be set together to agree.
            options.strict = true;
            options.limits.refuseDamaged = true;
            return {};
        case 'h':
            options.help = true;
            return {};
        case 'V':
            options.version = true;
            return {};
        default:
            // Only an unknown short letter gets here, as each letter in kLongOptions has a case
            // above.
            return "invalid option -- " + ShownName(std::string(1, letter), Quoting::Always);
    }
}

// The option of that name, else the one it begins, as getopt_long takes
// them; begun gets every option the name begins.
const LongOption* FindLongOption(const std::string& name, std::vector<const LongOption*>& begun) {
    const LongOption* option = nullptr;
    for (const LongOption& candidate : kLongOptions) {
        const std::string_view full = candidate.name;
        // An exact name wins even if it also begins a longer one, so adding a longer option never
        // makes an existing full name ambiguous.
        if (name == full) option = &candidate;
        // The empty name of "--=x" would begin every option; left out, it is reported as
        // unrecognized instead of ambiguous.
        if (!name.empty() && full.substr(0, name.size()) == name) begun.push_back(&candidate);
    }
    // "--boom" begins one option and stands for it. "--max" begins four, so the result stays null
    // and the caller lists them from begun.
    if (option == nullptr && begun.size() == 1) option = begun.front();
    return option;
}

// Reads the long option args[i], "--name" or "--name=value", with its value
// from the next argument when it takes one and has none; i is left on the
// last argument read. The error text, empty when it was applied.
std::string ReadLongOption(const std::vector<std::string>& args, std::size_t& i, CliOptions& options) {
    const std::string& arg = args[i];
    const std::size_t equals = arg.find('=');
    const bool valueGiven = equals != std::string::npos;
    // Cut at the first '=', so a value may contain more of them. In "--jobs=4" the '=' is at 6,
    // and the 4 characters from position 2 give "jobs".
    const std::string name = arg.substr(2, valueGiven ? equals - 2 : std::string::npos);
    std::vector<const LongOption*> begun;
    const LongOption* option = FindLongOption(name, begun);
    if (option == nullptr && begun.size() > 1) {
        std::string error =
            "option " + ShownName(arg.substr(0, equals), Quoting::Always) + " is ambiguous; possibilities:";
        for (const LongOption* candidate : begun) error += std::string(" '--") + candidate->name + "'";
        return error;
    }
    if (option == nullptr) return "unrecognized option " + ShownName(arg, Quoting::Always);
    // An '=' counts as a value even with nothing after it, so "--quiet=" is refused too.
    if (!option->takesValue && valueGiven)
        return std::string("option '--") + option->name + "' doesn't allow an argument";
    if (!option->takesValue) return Apply(option->letter, {}, options);
    // "--jobs=" passes an empty value, which Apply refuses; it does not fall back to the next
    // argument.
    if (valueGiven) return Apply(option->letter, arg.substr(equals + 1), options);
    if (i + 1 == args.size()) return std::string("option '--") + option->name + "' requires an argument";
    // The next argument is taken whatever it looks like: after "--output-dir", a "-q" is the
    // folder's name. Moving i keeps the caller's loop from reading it again as an option or a
    // file.
    return Apply(option->letter, args[++i], options);
}

// Reads the bundle of short options args[i]; one that takes a value ends the
// bundle, its value the rest of the argument or else the next one (i is left
// on the last argument read). The error text, empty when all were applied.
std::string ReadShortOptions(const std::vector<std::string>& args, std::size_t& i, CliOptions& options) {
    const std::string& arg = args[i];
    for (std::size_t at = 1; at < arg.size(); ++at) {
        const char letter = arg[at];
        // Checked before Apply, which would accept these codes as options.
        if (LongOnly(letter))
            return "invalid option -- " + ShownName(std::string(1, letter), Quoting::Always);
        if (!TakesValue(letter)) {
            if (std::string error = Apply(letter, {}, options); !error.empty()) return error;
            continue;
        }
        // In "-qj2" the q is applied first, then j takes "2". An '=' is not special here: "-j=2"
        // gives the value "=2", which is no number.
        if (at + 1 < arg.size()) return Apply(letter, arg.substr(at + 1), options);
        if (i + 1 == args.size())
            return "option requires an argument -- " + ShownName(std::string(1, letter), Quoting::Always);
        return Apply(letter, args[++i], options);
    }
    return {};
}

// Why the files given cannot be run, or empty.
std::string FilesError(const std::vector<std::string>& files) {
    if (files.empty()) return "no input files";
    // A "-" after "--" counts as well, since it lands in the same list; a file really named so has
    // to be given with a path, as "./-".
    if (std::count(files.begin(), files.end(), "-") > 1) return "standard input ('-') can be read only once";
    return {};
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseTimeLimit(const std::string& text) {
    // Plain decimals only, with timeout's units: no sign, exponent,
    // hexadecimal or "inf", which a floating-point reader would take.
    std::size_t at = 0;
    std::uint64_t whole = 0;
    std::size_t wholeDigits = 0;
    if (!ReadDigits(text, at, whole, wholeDigits)) return std::nullopt;
    // Nanoseconds of one unit; digits past the ninth are below that.
    std::uint64_t fraction = 0;
    std::size_t fractionDigits = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        // The first decimal weighs a tenth of the unit, so "1.5" gives 500'000'000. After nine
        // digits the scale is 0: further ones are read and counted but add nothing, which keeps
        // fraction below 1'000'000'000.
        std::uint64_t scale = 100'000'000;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++fractionDigits, scale /= 10)
            fraction += static_cast<std::uint64_t>(text[at] - '0') * scale;
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, while "", "." and "s"
    // do not.
    if (wholeDigits + fractionDigits == 0) return std::nullopt;
    std::uint64_t unitSeconds = 1;
    // A unit is exactly one last character, so "10ms" is refused.
    if (at + 1 == text.size()) {
        switch (text[at]) {
            case 's':
                break;
            case 'm':
                unitSeconds = 60;
                break;
            case 'h':
                unitSeconds = 60 * 60;
                break;
            case 'd':
                unitSeconds = 24 * 60 * 60;
                break;
            default:
                return std::nullopt;
        }
    } else if (at != text.size()) {
        return std::nullopt;
    }
    // Dividing the bound avoids overflow in the product; for days it allows up to 11574. The total
    // then stays near 10^18 nanoseconds at most, which a signed 64-bit count holds.
    if (whole > kMaxSeconds / unitSeconds) return std::nullopt;
    // "1.5m" is 1 * 60 * 10^9 plus 500'000'000 * 60, together 90 * 10^9 nanoseconds, or 90
    // seconds.
    const std::uint64_t total = whole * unitSeconds * 1'000'000'000 + fraction * unitSeconds;
    // Tested on the sum, so a time below one nanosecond, such as "0.0000000001", is refused like a
    // plain 0.
    if (total == 0) return std::nullopt;
    return std::chrono::nanoseconds(total);
}

std::optional<std::uint64_t> ParseSizeLimit(const std::string& text) {
    std::size_t at = 0;
    std::uint64_t whole = 0;
    std::size_t wholeDigits = 0;
    if (!ReadDigits(text, at, whole, wholeDigits)) return std::nullopt;
    // Millionths of the unit; finer digits are below a byte of any unit here.
    std::uint64_t fraction = 0;
    std::size_t fractionDigits = 0;
    bool fractionGiven = false;
    if (at < text.size() && text[at] == '.') {
        // Set by the point itself, not by digits after it: "5." without a suffix is refused here,
        // though ParseTimeLimit takes it.
        fractionGiven = true;
        ++at;
        std::uint64_t scale = 100'000;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++fractionDigits, scale /= 10)
            fraction += static_cast<std::uint64_t>(text[at] - '0') * scale;
    }
    if (wholeDigits + fractionDigits == 0) return std::nullopt;
    // The unit as a power of two; 0 means plain bytes.
    unsigned shift = 0;
    if (at < text.size()) {
        switch (text[at]) {
            case 'K':
            case 'k':
                shift = 10;
                break;
            case 'M':
            case 'm':
                shift = 20;
                break;
            case 'G':
            case 'g':
                shift = 30;
                break;
            default:
                return std::nullopt;
        }
        ++at;
        // "KiB" says the same as "K"; "KB" is left out, as some read it as 1000.
        if (text.compare(at, std::string::npos, "iB") == 0) at += 2;
    }
    // A part of a byte is no size.
    if (at != text.size() || (fractionGiven && shift == 0)) return std::nullopt;
    // Refuses a whole part whose high bits the shift would push out: with G the largest is
    // 17179869183, as one more would be 2^64 bytes.
    if (whole > (UINT64_MAX >> shift)) return std::nullopt;
    // "1.5M" is 1'048'576 plus (500'000 << 20) / 1'000'000 = 524'288, together 1'572'864. Shifting
    // before dividing keeps the precision, and fraction is under a million, so even a shift of 30
    // fits. A remaining part of a byte is dropped.
    const std::uint64_t bytes = (whole << shift) + ((fraction << shift) / 1'000'000);
    // A size that rounds down to nothing is refused like 0: "0.0001K" is a tenth of a byte.
    if (bytes < (whole << shift) || bytes == 0) return std::nullopt;
    return bytes;
}

std::optional<reverse::FrameSpan> ParseFrameSpan(const std::string& text) {
    std::size_t at = 0;
    std::uint64_t first = 0;
    std::size_t digits = 0;
    // The digit count refuses a span without its first frame, such as "-5", and the range test
    // makes the cast to 32 bits below exact.
    if (!ReadDigits(text, at, first, digits) || digits == 0 || first > UINT32_MAX) return std::nullopt;
    // A lone number is no span; one frame is written "7-7".
    if (at == text.size() || text[at] != '-') return std::nullopt;
    ++at;
    reverse::FrameSpan span{static_cast<std::uint32_t>(first), std::nullopt};
    // "A-" leaves last empty, which stands for the file's last frame; no frame count is known at
    // this point.
    if (at == text.size()) return span;
    std::uint64_t last = 0;
    // ReadDigits resets digits, so the test is on the second number alone. Equal ends pass as a
    // single frame.
    if (!ReadDigits(text, at, last, digits) || digits == 0 || at != text.size() || last > UINT32_MAX ||
        last < first)
        return std::nullopt;
    span.last = static_cast<std::uint32_t>(last);
    return span;
}

bool CliOptions::ReadsStandardInput() const {
    return std::find(files.begin(), files.end(), "-") != files.end();
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
    ParsedCommandLine parsed;
    CliOptions& options = parsed.options;
    bool optionsEnded = false;
    // Stops at the first error, with the options read before it already stored, so options mean
    // something only when error is empty.
    for (std::size_t i = 0; i < args.size() && parsed.error.empty(); ++i) {
        const std::string& arg = args[i];
        // Files and options may be mixed in any order. An empty argument counts as a file too, and
        // the length test also guards the look at arg[1] below. "--" has to be matched before the
        // general "--" prefix, or it would be read as a long option without a name.
        if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-')
            options.files.push_back(arg);
        else if (arg == "--")
            optionsEnded = true;
        else if (arg[1] == '-')
            parsed.error = ReadLongOption(args, i, options);
        else
            parsed.error = ReadShortOptions(args, i, options);
    }
    // Help and version need no files, but they do not excuse a bad option: "--help --bogus" is
    // still an error.
    if (parsed.error.empty() && !options.help && !options.version) parsed.error = FilesError(options.files);
    return parsed;
}

// Written by hand and not built from kLongOptions, so a new or changed option has to be entered
// here as well. The raw string prints its line breaks and spaces as they stand.
std::string UsageText() {
    return R"(Usage: zintaro-cli [OPTION]... [--] FILE...
Reverse animated GIF, PNG (APNG) and WebP files exactly: every pixel, delay
and transparency. The format is found by content and kept. Each FILE is
written as Reverse-FILE (Boomerang-FILE with --boomerang) beside it, or in the
folder given with -d. With FILE '-', read standard input and write the result
to standard output.

  -d, --output-dir=DIR  write the outputs into DIR
      --boomerang       play forwards, then backwards, looping without a jump
  -j, --jobs=N          reverse N files at once (default: one per core)
  -f, --force           also reverse files already named Reverse-* or
                        Boomerang-* whose output would go beside them
  -q, --quiet           print errors only
  -v, --verbose         list each output as it is written, also above the
                        progress bar on a terminal
      --max-time=TIME   fail a file that takes longer, reading it included:
                        seconds, or with the suffix s, m, h or d (1.5, 90s,
                        10m, 1h)
      --max-output=SIZE fail a file whose output is larger than SIZE bytes
                        (suffixes K, M, G, upper or lower case, 1024-based;
                        decimals allowed: 1.5M)
      --max-input=SIZE  fail a file, or a pipe read to its end, larger than
                        SIZE bytes (suffixes as for --max-output)
      --max-memory=SIZE the memory all files in hand may share (default:
                        half the machine's); a file that cannot fit fails
      --strict          fail a damaged file (cut short or corrupt) instead
                        of reversing what a viewer shows of it
      --quality=Q       write animated WebP lossy at quality Q (0-100), a
                        smaller file; by default WebP is written lossless, so
                        a lossy source's reversal is exact but larger
      --frames=A-B      reverse (or boomerang) only frames A to B, counted
                        from 0, in place; the frames around them keep their
                        order ('A-': from A to the last frame)
  -h, --help            display this help and exit
  -V, --version         output version information and exit

An existing output is replaced. A file that fails, or passes a limit, leaves
nothing and the others go on. Exit status is 0 when every file was done or
skipped, 1 when any failed, 2 for a usage error.
)";
}

}  // namespace cli
