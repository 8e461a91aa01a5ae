// Shared by the writers, the prompts and the spinner: the one place where bytes
// reach the two output streams, so that a spinner's live line never gets mixed
// into a message line.
#pragma once

#include <string_view>

#include "cli/ui/ui.hpp"

namespace vorna::cli::ui::terminal {

// Writes the bytes to the stream as one piece and flushes. When a spinner line is
// drawn on that stream, it is cleared first (the spinner redraws on its next tick).
void write(Stream s, std::string_view bytes);

// Spinner drawing: replaces the live line of the stream with `line` (already styled).
void draw_live(Stream s, std::string_view line);
// Clears the live line of the stream, if one is drawn.
void clear_live(Stream s);

// Columns of the terminal behind the stream; 0 when unknown.
unsigned short columns(Stream s);

}  // namespace vorna::cli::ui::terminal
