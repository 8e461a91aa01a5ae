// Text helpers of the terminal output: quoting, truncation, display width and tables.
#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

#include "cli/ui/ui.hpp"
#include "util/unicode.hpp"

namespace vorna::cli::ui {

namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr std::int32_t kCsi = 0x9B;  // the one-character form of ESC [

// Skips the parameters and the final byte of a control sequence starting at `i`.
std::size_t skip_csi_body(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i++]);
        if (c >= 0x40 && c <= 0x7E) break;
    }
    return i;
}

// Skips the escape sequence whose ESC is at `i`; returns the index after it.
std::size_t skip_escape(std::string_view text, std::size_t i) {
    ++i;
    if (i >= text.size()) return i;
    char c = text[i];
    if (c == '[') return skip_csi_body(text, i + 1);
    if (c == ']') {  // operating-system command: up to BEL or ESC backslash
        for (++i; i < text.size(); ++i) {
            if (text[i] == '\a') return i + 1;
            if (static_cast<unsigned char>(text[i]) == kEsc && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
        }
        return i;
    }
    return i + 1;
}

bool printable_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b <= 0x7E;
    });
}

}  // namespace

std::string quote(std::string_view value) {
    bool single = value.find('\'') != std::string_view::npos;
    bool dbl = value.find('"') != std::string_view::npos;
    if (!single) return fmt::format("'{}'", value);
    if (!dbl) return fmt::format("\"{}\"", value);
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

std::string one_line(std::string_view text) { return util::printable_text(text); }

std::string truncate(std::string_view text, std::size_t max_chars) {
    std::vector<std::size_t> starts;  // byte offset of each character
    std::int32_t cp;
    for (std::size_t i = 0; i < text.size(); i += util::decode_utf8(text, i, cp)) starts.push_back(i);
    if (starts.size() <= max_chars) return std::string(text);
    std::size_t keep = max_chars == 0 ? 0 : max_chars - 1;
    return std::string(text.substr(0, starts[keep])) + "\u2026";
}

std::string or_dash(const std::optional<std::string>& text) { return text && !text->empty() ? *text : "-"; }

std::string amount_or_dash(const std::optional<std::int64_t>& amount, std::string_view unit) {
    return amount && *amount != 0 ? fmt::format("{} {}", *amount, unit) : "-";
}

std::vector<std::string> select_label(const std::vector<std::string>& labels) {
    std::vector<std::string> out;
    out.reserve(labels.size());
    for (const auto& l : labels) out.push_back(fmt::format("\"{}\"", one_line(l)));
    return out;
}

std::size_t display_width(std::string_view text) {
    if (printable_ascii(text)) return text.size();
    std::size_t width = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) == kEsc) {
            i = skip_escape(text, i);
            continue;
        }
        std::int32_t cp;
        i += util::decode_utf8(text, i, cp);
        if (cp == kCsi) {
            i = skip_csi_body(text, i);
        } else if (cp < 0) {
            width += 1;  // shown as a replacement character
        } else {
            width += static_cast<std::size_t>(std::max(0, utf8proc_charwidth(cp)));
        }
    }
    return width;
}

void cell_width(const std::vector<std::string>& cells, std::vector<std::size_t>& widths) {
    for (const auto& c : cells) widths.push_back(display_width(c));
}

namespace {
// Widths of the cells as the table shows them.
void shown_width(const std::vector<std::string>& cells, std::vector<std::size_t>& widths) {
    for (const auto& c : cells) widths.push_back(display_width(one_line(c)));
}
}  // namespace

std::string format_row(const Row& cells, const std::vector<std::size_t>& widths, const std::optional<Style>& style) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // A cell is outside text (a desktop's name, a medium's owner): cleaned before
        // the table's own style goes around it, so that it carries no escape sequence
        // of its own and only the table's styling reaches the terminal.
        const std::string cell = one_line(cells[i]);
        line += style ? style->apply(cell) : cell;
        if (i + 1 == cells.size()) break;
        std::size_t w = display_width(cell);
        std::size_t column = i < widths.size() ? widths[i] : 0;
        line.append((column > w ? column - w : 0) + 2, ' ');
    }
    return line;
}

std::vector<std::string> format_table(const Row& header, const std::vector<Row>& rows, bool styled) {
    std::vector<std::size_t> widths;
    shown_width(header, widths);
    std::vector<std::size_t> row_widths;
    for (const auto& row : rows) {
        row_widths.clear();
        shown_width(row, row_widths);
        if (row_widths.size() > widths.size()) widths.resize(row_widths.size(), 0);
        for (std::size_t i = 0; i < row_widths.size(); ++i) widths[i] = std::max(widths[i], row_widths[i]);
    }
    std::vector<std::string> lines;
    lines.reserve(rows.size() + 1);
    lines.push_back(format_row(header, widths, styled ? std::optional<Style>(Style::bold()) : std::nullopt));
    for (const auto& row : rows) lines.push_back(format_row(row, widths, std::nullopt));
    return lines;
}

void print_table(const Row& header, const std::vector<Row>& rows) {
    const Stream s = routed();
    for (auto& line : format_table(header, rows, is_terminal(s))) write_line(s, std::move(line));
}

}  // namespace vorna::cli::ui
