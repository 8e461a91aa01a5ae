// Quoting of values for the guest's shells and decoding of the guest's output.
// Every value put into a command line for a guest goes through the quoting of
// that guest's shell, so it reaches the guest command as one word with its
// characters unchanged.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "util/shell.hpp"

namespace vorna::remote {

// POSIX sh: the text as it is when it is not empty and made only of ASCII letters,
// digits and "_@%+=:,./-"; otherwise in single quotes, each single quote written
// as '"'"'. The empty text gives ''.
using util::sh_quote;
// PowerShell: always a single-quoted literal in which every character PowerShell
// reads as a single quote (the ASCII one and U+2018 to U+201B) is doubled.
std::string ps_quote(std::string_view text);
// cmd.exe: the text as it is unless it is empty or holds a blank, tab, double
// quote or one of &|<>^%(); then in double quotes with double quotes doubled.
std::string cmd_quote(std::string_view text);
// Several values for one command: POSIX quoted and joined by one blank;
// PowerShell quoted and joined by a comma.
std::string sh_quote_list(const std::vector<std::string>& values);
// A POSIX guest path as one word that no command reads as an option or as a
// word of its own ("-" is the last folder to `cd`): a relative path that begins
// with "-" is written "./" first, then the whole is quoted as by `sh_quote`.
std::string sh_path(std::string_view path);
std::string sh_path_list(const std::vector<std::string>& paths);
std::string ps_quote_list(const std::vector<std::string>& values);

// The characters of bytes 0x80 to 0xFF in code page 850 (Western European
// Windows consoles), in byte order.
const std::array<char32_t, 128>& cp850_table();
// Appends the text of `bytes` read byte by byte: ASCII as itself, the upper half
// through code page 850.
void decode_console_bytes(std::string_view bytes, std::string& out);
// A captured output stream as text: taken as it is when it is valid UTF-8,
// otherwise decoded whole through code page 850.
std::string decode_output(std::string_view bytes);

}  // namespace vorna::remote
