// Character-level helpers of the seed texts. Private to src/seed_render and src/seed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "types/types.hpp"

namespace vorna::seed_render::detail {

// Refuses a value that is not UTF-8 or that holds a C0 or C1 control character,
// DEL, or U+2028/U+2029: every character that some reader of the installer texts
// takes as the end of a line.
Status check_single_line(std::string_view field, std::string_view value);

}  // namespace vorna::seed_render::detail

namespace vorna::seed_render::detail {

// A value for a YAML block mapping ("key: {}"): as it is when YAML reads it back as
// that same text (under YAML 1.1, which cloud-init's reader follows, and 1.2), else in
// double quotes with the characters that need it escaped. "us" stays us; "1234",
// "on", "en_US: x", "us #x" and "" are quoted.
std::string yaml_scalar(std::string_view value);

// The value escaped for the inside of a YAML double-quoted scalar ("\\" and "\"", and
// the characters YAML does not allow unescaped); a value without them is unchanged.
std::string yaml_in_quotes(std::string_view value);

// A value that kickstart's line splitting (shell-like words, "#" comments) must read
// as one word: as it is when it is one plain word, else in double quotes.
std::string kickstart_word(std::string_view value);

// The value escaped for the inside of kickstart double quotes ("\\" and "\"").
std::string kickstart_in_quotes(std::string_view value);

}  // namespace vorna::seed_render::detail
