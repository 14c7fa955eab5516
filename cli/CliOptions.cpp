#include "CliOptions.h"

#include <algorithm>
#include <charconv>

#include "ShownName.h"

namespace cli {
namespace {

// More workers than this only cost memory: each holds a file's frames in flight.
constexpr unsigned kMaxJobs = 256;

// --boomerang has no short form: its key can never come from a bundle.
constexpr char kBoomerang = '\0';

// Long options, and the short letter each stands for.
struct LongOption {
    const char* name;
    char letter;
    bool takesValue;
};
constexpr LongOption kLongOptions[] = {
    {"output-dir", 'd', true}, {"jobs", 'j', true},  {"boomerang", kBoomerang, false},
    {"quiet", 'q', false},     {"help", 'h', false}, {"version", 'V', false},
};

bool TakesValue(char letter) { return letter == 'd' || letter == 'j'; }

// Applies one option; the error text when its value is unusable.
std::string Apply(char letter, const std::string& value, CliOptions& options) {
    switch (letter) {
        case 'd':
            if (value.empty()) return "the output folder name is empty";
            options.outputDir = value;
            return {};
        case 'j': {
            unsigned jobs = 0;
            const char* end = value.data() + value.size();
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
        case 'q':
            options.quiet = true;
            return {};
        case 'h':
            options.help = true;
            return {};
        case 'V':
            options.version = true;
            return {};
        default:
            return "invalid option -- " + ShownName(std::string(1, letter), Quoting::Always);
    }
}

}  // namespace

bool CliOptions::ReadsStandardInput() const {
    return std::find(files.begin(), files.end(), "-") != files.end();
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
    ParsedCommandLine parsed;
    CliOptions& options = parsed.options;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size() && parsed.error.empty(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-') {
            options.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg[1] == '-') {
            const std::size_t equals = arg.find('=');
            const std::string name =
                arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const LongOption* option = nullptr;
            for (const LongOption& candidate : kLongOptions)
                if (name == candidate.name) option = &candidate;
            if (option == nullptr) {
                parsed.error = "unrecognized option " + ShownName(arg, Quoting::Always);
            } else if (!option->takesValue && equals != std::string::npos) {
                parsed.error = "option '--" + name + "' doesn't allow an argument";
            } else if (option->takesValue && equals != std::string::npos) {
                parsed.error = Apply(option->letter, arg.substr(equals + 1), options);
            } else if (option->takesValue) {
                if (i + 1 == args.size())
                    parsed.error = "option '--" + name + "' requires an argument";
                else
                    parsed.error = Apply(option->letter, args[++i], options);
            } else {
                parsed.error = Apply(option->letter, {}, options);
            }
            continue;
        }
        // A bundle of short options; one that takes a value ends the bundle.
        for (std::size_t at = 1; at < arg.size() && parsed.error.empty(); ++at) {
            const char letter = arg[at];
            if (!TakesValue(letter)) {
                parsed.error = Apply(letter, {}, options);
                continue;
            }
            if (at + 1 < arg.size()) {
                parsed.error = Apply(letter, arg.substr(at + 1), options);
            } else if (i + 1 == args.size()) {
                parsed.error = "option requires an argument -- '" + std::string(1, letter) + "'";
            } else {
                parsed.error = Apply(letter, args[++i], options);
            }
            break;
        }
    }
    if (!parsed.error.empty() || options.help || options.version) return parsed;
    if (options.files.empty()) {
        parsed.error = "no input files";
    } else if (std::count(options.files.begin(), options.files.end(), "-") > 1) {
        parsed.error = "standard input ('-') can be read only once";
    }
    return parsed;
}

std::string UsageText() {
    return R"(Usage: zintaro-cli [OPTION]... [--] FILE...
Reverse animated GIF files exactly: every pixel, delay and transparency.
Each FILE is written as Reverse-FILE (Boomerang-FILE with --boomerang) beside
it, or in the folder given with -d. With FILE '-', read standard input and
write the result to standard output.

  -d, --output-dir=DIR  write the outputs into DIR
      --boomerang       play forwards, then backwards, looping without a jump
  -j, --jobs=N          reverse N files at once (default: one per core)
  -q, --quiet           print errors only
  -h, --help            display this help and exit
  -V, --version         output version information and exit

An existing output is replaced. Exit status is 0 when every file was done,
1 when any failed, 2 for a usage error.
)";
}

}  // namespace cli
