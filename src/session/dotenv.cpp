/*
 * Finds `.env` files, parses them and hands their entries to the lookups in util. load_env_files
 * takes the nearest file from the working folder upward, then the configuration folder's, and
 * reloads the settings last, once the new values are in place. load_file has parse split the text
 * and stores the entries by Source. parse drives a Reader and stops at the first bad entry, so
 * those before it still load. Problems become lines in `notes`, not errors.
 */
#include "session/dotenv.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "util/env.hpp"
#include "util/file_read.hpp"
#include "util/settings.hpp"

namespace vorna::session::dotenv {

namespace fs = std::filesystem;

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// Holds a view, so the text must outlive it. i_ only moves forward, and each '\n' consumed must
// raise line_, or the reported line numbers drift. After next() returns false the cursor may stand
// in mid-line, so reading must stop.
class Reader {
public:
    explicit Reader(std::string_view text) : t_(text) {}

    bool done() const { return i_ >= t_.size(); }
    std::size_t line() const { return line_; }

    // One entry, or nothing for a blank or comment line; false when the entry is bad.
    bool next(std::optional<Entry>& out) {
        out.reset();
        skip_blanks();
        if (at_line_end()) return end_line();
        if (peek() == '#') {
            skip_to_line_end();
            return end_line();
        }
        // The blank after the word decides: "export A=1" gives the key "A", while "export=1" and
        // "exported=1" keep their whole keys.
        if (t_.substr(i_).starts_with("export") && i_ + 6 < t_.size() && blank(t_[i_ + 6])) {
            i_ += 6;
            skip_blanks();
        }
        Entry e;
        if (done() || !key_start(peek())) return false;
        while (!done() && key_char(peek())) e.key += t_[i_++];
        skip_blanks();
        if (done() || peek() != '=') return false;
        ++i_;
        skip_blanks();
        if (!done() && (peek() == '\'' || peek() == '"')) {
            if (!quoted(e.value)) return false;
            skip_blanks();
            if (!at_line_end() && peek() != '#') return false;
            skip_to_line_end();
        } else {
            plain(e.value);
        }
        if (e.value.find('\0') != std::string::npos) return false;
        out = std::move(e);
        return end_line();
    }

private:
    char peek() const { return t_[i_]; }
    // A '\r' ends the line only before '\n'; elsewhere it is content. done() comes first because
    // peek() does not check the bounds.
    bool at_line_end() const { return done() || peek() == '\n' || (peek() == '\r' && next_is('\n')); }
    bool next_is(char c) const { return i_ + 1 < t_.size() && t_[i_ + 1] == c; }
    void skip_blanks() {
        while (!done() && blank(peek())) ++i_;
    }
    void skip_to_line_end() {
        while (!at_line_end()) ++i_;
    }
    bool end_line() {
        if (!done() && peek() == '\r') ++i_;
        if (!done() && peek() == '\n') {
            ++i_;
            ++line_;
        }
        return true;
    }

    void plain(std::string& value) {
        std::size_t start = i_;
        skip_to_line_end();
        std::string_view v = t_.substr(start, i_ - start);
        // A '#' opens a comment only after a blank, so the scan starts at 1: `a#b` stays whole,
        // while `a b #c` is cut before the '#' and then trimmed to `a b`.
        for (std::size_t k = 1; k < v.size(); ++k) {
            if (v[k] == '#' && blank(v[k - 1])) {
                v = v.substr(0, k);
                break;
            }
        }
        while (!v.empty() && (blank(v.back()) || v.back() == '\r')) v.remove_suffix(1);
        value.assign(v);
    }

    bool quoted(std::string& value) {
        char q = t_[i_++];
        while (!done()) {
            char c = t_[i_++];
            if (c == '\n') ++line_;
            if (c == q) return true;
            if (q == '"' && c == '\\' && !done()) {
                char n = t_[i_++];
                switch (n) {
                    case 'n': value += '\n'; break;
                    case 'r': value += '\r'; break;
                    case 't': value += '\t'; break;
                    case '"':
                    case '\\':
                    case '$': value += n; break;
                    default:
                        // An unknown escape keeps its backslash: `\d` stays `\d`. An escaped line
                        // end was taken as n, past the count at the top of the loop, so it is
                        // counted here.
                        value += '\\';
                        value += n;
                        if (n == '\n') ++line_;
                }
                continue;
            }
            value += c;
        }
        return false;  // no closing quote
    }

    std::string_view t_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
};

}  // namespace

Parsed parse(std::string_view text) {
    Parsed p;
    Reader r(text);
    while (!r.done()) {
        std::size_t line = r.line();
        std::optional<Entry> e;
        if (!r.next(e)) {
            p.bad_line = line;
            break;
        }
        if (e) p.entries.push_back(std::move(*e));
    }
    return p;
}

void load_file(const fs::path& path, Source source, std::vector<std::string>& notes) {
    auto text = util::read_file(path, util::FileRule::Private);
    if (!text) {
        const std::string& why = text.error();
        if (why.empty()) return;  // no file: nothing to say
        if (why.starts_with("cannot "))
            notes.push_back(fmt::format("{} {}", why, path.string()));
        else
            notes.push_back(fmt::format("skipped {}: {}", path.string(), why));
        return;
    }
    Parsed p = parse(*text);
    std::vector<std::string> skipped;
    for (const auto& e : p.entries) {
        if (source == Source::WorkingFolder && settings::only_from_trusted_sources(e.key)) {
            skipped.push_back(fmt::format(
                "{}: skipped {}: only the environment or the configuration folder's .env may set it", path.string(),
                e.key));
            continue;
        }
        if (source == Source::WorkingFolder)
            util::keep_working_folder_value(e.key, e.value, path.string());
        else
            util::keep_configuration_folder_value(e.key, e.value);
    }
    // Skipped entries are collected apart so that this total comes first; with 5 entries and 2
    // skipped it says 3.
    notes.push_back(fmt::format("loaded {} ({} entries)", path.string(), p.entries.size() - skipped.size()));
    notes.insert(notes.end(), skipped.begin(), skipped.end());
    if (p.bad_line) notes.push_back(fmt::format("{}: stopped at line {} (cannot parse it)", path.string(), *p.bad_line));
}

std::optional<fs::path> find_upward(const fs::path& start) {
    fs::path dir = start;
    for (;;) {
        fs::path candidate = dir / ".env";
        std::error_code ec;
        // With `ec`, a folder that cannot be examined counts as having no file, and the search
        // goes on upward instead of throwing.
        if (fs::is_regular_file(candidate, ec)) return candidate;
        fs::path parent = dir.parent_path();
        // The root is its own parent, and a relative path runs out into an empty one; either ends
        // the loop.
        if (parent == dir || parent.empty()) return std::nullopt;
        dir = parent;
    }
}

}  // namespace vorna::session::dotenv

namespace vorna::session {

void load_env_files(std::vector<std::string>& notes) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // Without a known working folder, for instance a deleted one, the configuration folder's file
    // is still loaded.
    if (!ec) {
        if (auto found = dotenv::find_upward(cwd)) dotenv::load_file(*found, dotenv::Source::WorkingFolder, notes);
    }
    dotenv::load_file(config::config_dir() / ".env", dotenv::Source::ConfigFolder, notes);
    // A setting read before (by an earlier call of the module in this process, or
    // while it was loaded) is read again: what the files give now counts.
    settings::reload();
}

}  // namespace vorna::session
