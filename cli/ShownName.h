// File names as zintaro-cli prints them: as they are when a terminal shows
// them plainly, else quoted and escaped for a POSIX shell the way GNU ls and rm
// do, so a name can neither send the terminal control codes nor spread over
// two lines.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace cli {

enum class Quoting {
    IfNeeded,  // a name that needs no quotes as a shell word stays as it is
    Always,    // quoted even then, for a message that puts the name in quotes
};

// "wave.gif" stays "wave.gif"; "my clip.gif" becomes 'my clip.gif', "it's"
// becomes "it's", a newline 'a'$'\n''b', ESC $'\033'. Names are read as
// UTF-8: a printable character beyond ASCII stays as it is, a C1 control or
// a byte that is no part of a valid sequence is escaped in octal ($'\377').
std::string ShownName(std::string_view name, Quoting quoting = Quoting::IfNeeded);
std::string ShownPath(const std::filesystem::path& path);

// The columns a terminal gives text as ShownName makes it (printable UTF-8):
// two for wide characters (CJK, most emoji), none for combining marks and
// joiners, one for the rest.
std::size_t DisplayWidth(std::string_view text);
// The longest beginning of text that takes at most columns, cut between
// characters.
std::string_view FitWidth(std::string_view text, std::size_t columns);

}  // namespace cli
