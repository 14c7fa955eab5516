#include "ShownName.h"

#include <algorithm>
#include <iterator>

#include "imaging/files/PlatformFiles.h"

namespace cli {
namespace {

// How one character of a name is written.
enum class Kind {
    Plain,    // as it is, needing no quotes
    Special,  // as it is, inside quotes: a shell would read it
    Quote,    // the single quote: '\'' inside single quotes
    Escaped,  // each byte as an escape inside $'...'
};

struct Character {
    Kind kind;
    std::size_t size;     // its bytes in the name
    bool doubleQuotable;  // means nothing to a shell inside "..." either
};

// The length of the valid UTF-8 sequence of one character beyond ASCII at
// text[at], and its code point; 0 when the bytes there are not one.
std::size_t Utf8Length(std::string_view text, std::size_t at, char32_t& code) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0u) != 0x80u) return 0;
        code = code << 6 | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and numbers past Unicode are not characters.
    if (code < least || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return length;
}

// The shell's view of the character at name[at], as GNU's quoting sees it.
Character Classify(std::string_view name, std::size_t at) {
    const auto c = static_cast<unsigned char>(name[at]);
    if (c >= 0x80) {
        char32_t code = 0;
        const std::size_t length = Utf8Length(name, at, code);
        if (length == 0) return {Kind::Escaped, 1, false};
        // C1 controls act on some terminals as their C0 forms do; the line
        // and paragraph separators break a line.
        const bool printable = code > 0x9F && code != 0x2028 && code != 0x2029;
        return {printable ? Kind::Plain : Kind::Escaped, length, printable};
    }
    if (c < 0x20 || c == 0x7F) return {Kind::Escaped, 1, false};
    switch (c) {
        case '\'':
            return {Kind::Quote, 1, true};
        case ' ':
            return {Kind::Special, 1, true};
        case '#':
        case '~':
            // Special only where a word starts.
            return at == 0 ? Character{Kind::Special, 1, true} : Character{Kind::Plain, 1, false};
        case '{':
        case '}':
            // Special only as a word of its own.
            return name.size() == 1 ? Character{Kind::Special, 1, true} : Character{Kind::Plain, 1, false};
        case '!':
        case '"':
        case '$':
        case '&':
        case '(':
        case ')':
        case '*':
        case ';':
        case '<':
        case '=':
        case '>':
        case '?':
        case '[':
        case '\\':
        case '^':
        case '`':
        case '|':
            return {Kind::Special, 1, false};
        default:
            return {Kind::Plain, 1, true};
    }
}

// The C names where there is one ($'\n'), else three octal digits ($'\033').
void AppendEscape(std::string& shown, unsigned char byte) {
    constexpr std::string_view kControls = "\a\b\f\n\r\t\v";
    constexpr std::string_view kLetters = "abfnrtv";
    shown += '\\';
    const std::size_t named = kControls.find(static_cast<char>(byte));
    if (named != std::string_view::npos) {
        shown += kLetters[named];
        return;
    }
    shown += static_cast<char>('0' + (byte >> 6));
    shown += static_cast<char>('0' + (byte >> 3 & 7));
    shown += static_cast<char>('0' + (byte & 7));
}

}  // namespace

std::string ShownName(std::string_view name, Quoting quoting) {
    bool quoted = name.empty() || quoting == Quoting::Always;
    bool hasQuote = false;
    bool doubleQuotable = true;
    for (std::size_t at = 0; at < name.size();) {
        const Character character = Classify(name, at);
        quoted = quoted || character.kind != Kind::Plain;
        hasQuote = hasQuote || character.kind == Kind::Quote;
        doubleQuotable = doubleQuotable && character.doubleQuotable;
        at += character.size;
    }
    if (!quoted) return std::string(name);
    // "it's" reads better than 'it'\''s'.
    if (hasQuote && doubleQuotable) return '"' + std::string(name) + '"';

    std::string shown = "'";
    bool escaping = false;  // inside $'...'
    for (std::size_t at = 0; at < name.size();) {
        const Character character = Classify(name, at);
        if (character.kind == Kind::Escaped) {
            if (!escaping) shown += "'$'";
            escaping = true;
            for (std::size_t i = 0; i < character.size; ++i)
                AppendEscape(shown, static_cast<unsigned char>(name[at + i]));
        } else if (character.kind == Kind::Quote) {
            // Closes either kind of quotes and opens plain ones again.
            shown += "'\\''";
            escaping = false;
        } else {
            if (escaping) shown += "''";
            escaping = false;
            shown.append(name.substr(at, character.size));
        }
        at += character.size;
    }
    shown += '\'';
    return shown;
}

std::string ShownPath(const std::filesystem::path& path) { return ShownName(imaging::Utf8Of(path)); }

namespace {

// Columns of one printable character.
std::size_t CharacterWidth(char32_t code) {
    struct Range {
        char32_t first, last;
    };
    // Combining marks, zero-width spaces and joiners, variation selectors.
    static constexpr Range kNone[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                      {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF},
                                      {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
                                      {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF}};
    // East Asian wide and full-width characters, and emoji shown wide.
    static constexpr Range kWide[] = {{0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},
                                      {0x23E9, 0x23EC},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
                                      {0x2648, 0x2653},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},
                                      {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
                                      {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
                                      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},
                                      {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
                                      {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
                                      {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF},
                                      {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
    const auto in = [code](const auto& ranges) {
        return std::any_of(std::begin(ranges), std::end(ranges),
                           [code](const Range& r) { return code >= r.first && code <= r.last; });
    };
    if (in(kNone)) return 0;
    return in(kWide) ? 2 : 1;
}

// The width of the character at text[at] and its bytes.
std::size_t NextCharacter(std::string_view text, std::size_t at, std::size_t& bytes) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
        bytes = 1;
        return 1;
    }
    char32_t code = 0;
    bytes = Utf8Length(text, at, code);
    if (bytes == 0) {
        bytes = 1;  // not made by ShownName; one column is the safe guess
        return 1;
    }
    return CharacterWidth(code);
}

}  // namespace

std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t at = 0, bytes = 0; at < text.size(); at += bytes) width += NextCharacter(text, at, bytes);
    return width;
}

std::string_view FitWidth(std::string_view text, std::size_t columns) {
    std::size_t width = 0;
    std::size_t at = 0;
    for (std::size_t bytes = 0; at < text.size(); at += bytes) {
        const std::size_t next = NextCharacter(text, at, bytes);
        if (width + next > columns) break;
        width += next;
    }
    return text.substr(0, at);
}

}  // namespace cli
