// File names as zintaro-cli prints them: the table of names and their shown
// forms, each read back by a shell to the very bytes of the name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cli/ShownName.h"

namespace clitest {
namespace {

using cli::Quoting;
using cli::ShownName;

// Each row pairs a raw file name with the exact text to be printed for it, and both tests of the
// row start from it: ShownName must give that text, and bash must turn the text back into the
// name. A wrong expectation in a row therefore fails too, because ReadByShell does not consult the
// table.
struct NameCase {
    // Ends up in the test's full name through the lambda at the end of the table, so it must be
    // unique and hold only letters, digits or underscores.
    const char* name;
    // Raw bytes, not necessarily valid UTF-8. Built from a literal, so it ends at the first NUL,
    // which a file name cannot hold anyway.
    std::string fileName;
    Quoting quoting;
    std::string shown;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of NameCase.
// Without it a failing row would be dumped as the bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

// What bash makes of a word: the bytes printf prints for it.
std::string ReadByShell(const std::string& word) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return "(no pipe)";
    // The word goes in without further quoting, since its own quoting is under test. A bare "a b"
    // would become two arguments, which printf %s prints as "ab", so a lost space is noticed. %s
    // leaves backslashes alone, so an escape such as \n is decoded by bash's $'...' or not at all.
    const std::string script = "printf %s " + word;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        ::execlp("bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    std::string read;
    char buffer[256];
    // Drains the pipe before waiting, so a child with more output than the pipe holds cannot block
    // forever. If fork failed, no writer is left and the loop ends at once.
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        read.append(buffer, static_cast<std::size_t>(got));
    ::close(pipeEnds[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return "(no shell)";
    // A bash that could not be started exits with 127 and lands here, as does a word that bash
    // cannot parse, such as one with an unclosed quote.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? read : "(shell failed)";
}

class ShownNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ShownNameTest, IsQuotedOnlyWhenNeededAndReadsBackAsTheName) {
    const NameCase& c = GetParam();
    const std::string shown = ShownName(c.fileName, c.quoting);
    EXPECT_EQ(shown, c.shown);
    // The cast matters where char is signed: the bytes of "é" would be negative, hence below 0x20,
    // and count as control bytes.
    for (const char byte : shown)
        EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7F)
            << "a control byte is shown raw";
    // The shown form is a shell word for the very name, whatever it holds.
    EXPECT_EQ(ReadByShell(shown), c.fileName);
}

// Adjacent quoted parts form one shell word: 'a'$'\n''b.gif' is a, a line feed, then b.gif. Bytes
// in octal take three digits, so 0xFF is \377 (3*64 + 7*8 + 7 = 255), and the part is closed
// before ordinary text resumes. A name with a single quote gets double quotes while nothing in it
// is special there; with a $ it falls back to closing the quotes around \'.
INSTANTIATE_TEST_SUITE_P(
    Names, ShownNameTest,
    ::testing::Values(
        // Plain names stay as they are.
        NameCase{"Plain", "wave.gif", Quoting::IfNeeded, "wave.gif"},
        NameCase{"Folders", "clips/../x/a-1_b+c,d%e@f:g].gif", Quoting::IfNeeded,
                 "clips/../x/a-1_b+c,d%e@f:g].gif"},
        NameCase{"StandardInput", "-", Quoting::IfNeeded, "-"},
        NameCase{"HashAndTildeInside", "a#1~b{c}.gif", Quoting::IfNeeded, "a#1~b{c}.gif"},
        NameCase{"ValidUtf8WithSpace", "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x8E\x9E.gif",
                 Quoting::IfNeeded, "'\xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x8E\x9E.gif'"},
        NameCase{"ValidUtf8Plain", "\xC3\xA9t\xC3\xA9.gif", Quoting::IfNeeded, "\xC3\xA9t\xC3\xA9.gif"},
        // Characters a shell would read go inside quotes.
        NameCase{"Space", "my clip.gif", Quoting::IfNeeded, "'my clip.gif'"},
        NameCase{"ShellCharacters", "a$b`c\"d*e?f[g]h;i&j|k<l>m(n)o!p^q=r\\s.gif", Quoting::IfNeeded,
                 "'a$b`c\"d*e?f[g]h;i&j|k<l>m(n)o!p^q=r\\s.gif'"},
        NameCase{"HashFirst", "#1.gif", Quoting::IfNeeded, "'#1.gif'"},
        NameCase{"TildeFirst", "~x.gif", Quoting::IfNeeded, "'~x.gif'"},
        NameCase{"BraceAlone", "{", Quoting::IfNeeded, "'{'"}, NameCase{"Empty", "", Quoting::IfNeeded, "''"},
        NameCase{"SingleQuote", "it's.gif", Quoting::IfNeeded, "\"it's.gif\""},
        NameCase{"SingleQuoteAndSpace", "it's mine.gif", Quoting::IfNeeded, "\"it's mine.gif\""},
        NameCase{"SingleQuoteAndDollar", "it's $5.gif", Quoting::IfNeeded, "'it'\\''s $5.gif'"},
        // Control characters are escaped: C names where C has them, else octal.
        NameCase{"NewLine", "a\nb.gif", Quoting::IfNeeded, "'a'$'\\n''b.gif'"},
        NameCase{"NewLineFirst", "\nfoo", Quoting::IfNeeded, "''$'\\n''foo'"},
        NameCase{"NewLineLast", "foo\n", Quoting::IfNeeded, "'foo'$'\\n'"},
        NameCase{"CarriageReturn", "a\rb.gif", Quoting::IfNeeded, "'a'$'\\r''b.gif'"},
        NameCase{"Tab", "a\tb.gif", Quoting::IfNeeded, "'a'$'\\t''b.gif'"},
        NameCase{"Bell", "ding\a.gif", Quoting::IfNeeded, "'ding'$'\\a''.gif'"},
        NameCase{"TitleSequence", "\x1b]0;owned\a.gif", Quoting::IfNeeded,
                 "''$'\\033'']0;owned'$'\\a''.gif'"},
        NameCase{"ClearScreen", "\x1b[2J\x1b[H.gif", Quoting::IfNeeded, "''$'\\033''[2J'$'\\033''[H.gif'"},
        NameCase{"ControlsTogether", "a\r\n\x1b.gif", Quoting::IfNeeded, "'a'$'\\r\\n\\033''.gif'"},
        NameCase{"Delete", "del\x7f.gif", Quoting::IfNeeded, "'del'$'\\177''.gif'"},
        NameCase{"QuoteAndNewLine", "a'\nb", Quoting::IfNeeded, "'a'\\'''$'\\n''b'"},
        NameCase{"NewLineAndQuote", "a\n'b", Quoting::IfNeeded, "'a'$'\\n'\\''b'"},
        // Bytes that are no character, and characters that control, in octal.
        NameCase{"InvalidByte", "bad\xff.gif", Quoting::IfNeeded, "'bad'$'\\377''.gif'"},
        NameCase{"LoneContinuation", "\x80x", Quoting::IfNeeded, "''$'\\200''x'"},
        NameCase{"CutSequenceAtTheEnd", "a\xE2\x82", Quoting::IfNeeded, "'a'$'\\342\\202'"},
        NameCase{"CutSequenceInside", "a\xE2\x82z", Quoting::IfNeeded, "'a'$'\\342\\202''z'"},
        NameCase{"Overlong", "\xC0\xAF.gif", Quoting::IfNeeded, "''$'\\300\\257''.gif'"},
        NameCase{"Surrogate", "\xED\xA0\x80", Quoting::IfNeeded, "''$'\\355\\240\\200'"},
        NameCase{"PastUnicode", "\xF4\x90\x80\x80", Quoting::IfNeeded, "''$'\\364\\220\\200\\200'"},
        NameCase{"C1Control",
                 "a\xC2\x9B"
                 "2J",
                 Quoting::IfNeeded, "'a'$'\\302\\233''2J'"},
        NameCase{"LineSeparator", "a\xE2\x80\xA8z", Quoting::IfNeeded, "'a'$'\\342\\200\\250''z'"},
        // For a message that quotes the name itself.
        NameCase{"AlwaysPlain", "nowhere", Quoting::Always, "'nowhere'"},
        NameCase{"AlwaysSingleQuote", "it's", Quoting::Always, "\"it's\""},
        NameCase{"AlwaysNewLine", "a\nb", Quoting::Always, "'a'$'\\n''b'"}),
    [](const auto& info) { return std::string(info.param.name); });

// The path is quoted as one word, folder and slash included, and only when a byte calls for it, as
// with Quoting::IfNeeded.
TEST(ShownPathTest, ShowsThePathsBytes) {
    EXPECT_EQ(cli::ShownPath("out/Reverse-a\nb.gif"), "'out/Reverse-a'$'\\n''b.gif'");
    EXPECT_EQ(cli::ShownPath("out/Reverse-a.gif"), "out/Reverse-a.gif");
}

}  // namespace
}  // namespace clitest
