/*
 * Decodes a guest's reply as it streams in: greeting lines, a line with the marker and a byte
 * count, then base64 text whose bytes go to a sink. Chunks enter through `feed`, which collects
 * text in `head_` until the size line is found and from then on decodes straight away. `finish`
 * must follow the last chunk, since only it settles an unpadded last group and a short reply. The
 * sink may already hold bytes when a fault appears, so they count as complete only once `finish`
 * returns true.
 */
#include "remote/reply.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "util/strings.hpp"

namespace vorna::remote {

namespace {

// A greeting longer than this without the size line is no answer of ours.
constexpr std::size_t kHeadLimit = 64 * 1024;

constexpr std::array<int, 256> make_table() {
    std::array<int, 256> t{};
    // -1 marks characters outside the alphabet; 0 cannot, being the value of 'A'.
    for (auto& v : t) v = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return t;
}
constexpr std::array<int, 256> kTable = make_table();

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

SizedReply::SizedReply(std::function<bool(std::string_view)> sink) : sink_(std::move(sink)) {}

bool SizedReply::fail(Fault f) {
    // The first fault is kept, so the text reported names the original cause.
    if (fault_ == Fault::None) fault_ = f;
    return false;
}

bool SizedReply::feed(std::string_view chunk) {
    if (fault_ != Fault::None) return false;
    if (!chunk.empty()) any_ = true;
    if (!body_) return head(chunk);
    return body(chunk);
}

bool SizedReply::head(std::string_view chunk) {
    // Whole lines are looked at; the size line ends the head and what follows it
    // in this chunk is already text.
    const std::size_t before = head_.size();
    head_.append(chunk);
    std::size_t start = 0;
    // Lines that ended in an earlier chunk were looked at already.
    if (before > 0) {
        // Resumes after the last newline of the earlier text, so a size line split across two
        // chunks is still read whole.
        const auto nl = head_.rfind('\n', before - 1);
        start = nl == std::string::npos ? 0 : nl + 1;
    }
    for (;;) {
        const auto nl = head_.find('\n', start);
        if (nl == std::string::npos) break;
        const std::string_view line = util::trim_ascii_space(std::string_view(head_).substr(start, nl - start));
        start = nl + 1;
        if (!line.starts_with(SIZE_MARKER)) continue;
        const std::string_view number = util::trim_ascii_space(line.substr(SIZE_MARKER.size()));
        if (line.size() > SIZE_MARKER.size() && !blank(line[SIZE_MARKER.size()])) continue;  // another word
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // An empty number, trailing characters or a value beyond 64 bits all end here.
        if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return fail(Fault::BadSize);
        size_ = value;
        body_ = true;
        // Copied out before `head_` is cleared, because the body may start in the same chunk.
        std::string rest = head_.substr(start);
        head_.clear();
        head_.shrink_to_fit();
        return body(rest);
    }
    if (head_.size() > kHeadLimit) return fail(Fault::NoSize);
    return true;
}

bool SizedReply::body(std::string_view chunk) {
    for (const char c : chunk) {
        if (blank(c)) {
            // Blanks before the first character are skipped; after it they end the text, so base64
            // wrapped over several lines is refused.
            if (chars_ != 0 || pads_ != 0 || decoded_ != 0 || !out_.empty()) trailing_ = true;
            continue;
        }
        if (trailing_) return fail(Fault::Undecodable);
        if (c == '=') {
            // Padding closes a group of two or three characters.
            if (chars_ < 2) return fail(Fault::Undecodable);
            ++pads_;
            // "TQ==" gives 2 + 2 and passes; a third '=' makes 5 and fails.
            if (chars_ + pads_ > 4) return fail(Fault::Undecodable);
            ended_ = true;
            continue;
        }
        const int v = kTable[static_cast<unsigned char>(c)];
        if (v < 0 || ended_) return fail(Fault::Undecodable);
        // Four 6-bit values fill 24 bits: "TWFu" is 19, 22, 5, 46, or 0x4D616E, the bytes "Man".
        acc_ = (acc_ << 6) | static_cast<std::uint32_t>(v);
        if (++chars_ == 4) {
            out_ += static_cast<char>((acc_ >> 16) & 0xFF);
            out_ += static_cast<char>((acc_ >> 8) & 0xFF);
            out_ += static_cast<char>(acc_ & 0xFF);
            decoded_ += 3;
            chars_ = 0;
            acc_ = 0;
            // Checked before the flush, so the sink never receives more than `size_` bytes.
            if (decoded_ > size_) return fail(Fault::TooLong);
        }
    }
    return flush_out();
}

// Hands over the bytes gathered so far in one call; the view is valid only during that call, as
// `out_` is cleared next.
bool SizedReply::flush_out() {
    if (out_.empty()) return true;
    const bool taken = sink_(out_);
    out_.clear();
    return taken ? true : fail(Fault::Sink);
}

bool SizedReply::finish() {
    if (fault_ != Fault::None) return false;
    if (!body_) return fail(any_ && !util::trim_ascii_space(head_).empty() ? Fault::NoSize : Fault::Nothing);
    // A last group of two or three characters without its padding still holds
    // whole bytes; a lone character does not.
    if (chars_ == 1) return fail(Fault::Undecodable);
    // Two characters carry 12 bits, the low 4 being filler: "TQ" is 0x4D0, and shifting by 4
    // leaves 'M'. Three carry 18 bits with 2 of filler.
    if (chars_ == 2) {
        out_ += static_cast<char>((acc_ >> 4) & 0xFF);
        decoded_ += 1;
    } else if (chars_ == 3) {
        out_ += static_cast<char>((acc_ >> 10) & 0xFF);
        out_ += static_cast<char>((acc_ >> 2) & 0xFF);
        decoded_ += 2;
    }
    chars_ = 0;
    if (decoded_ > size_) return fail(Fault::TooLong);
    if (!flush_out()) return false;
    // Tested after the flush, so the sink has every decoded byte even when the reply is short.
    if (decoded_ < size_) return fail(Fault::TooShort);
    return true;
}

std::string SizedReply::fault_text() const {
    switch (fault_) {
        case Fault::None: return {};
        case Fault::Nothing: return "nothing came back (the session never reached the guest)";
        case Fault::NoSize: return "the reply carried no size line, so it is not the file";
        case Fault::BadSize: return "the reply's size line holds no number";
        case Fault::Undecodable: return "the reply is not base64 text";
        case Fault::TooLong: return fmt::format("the guest sent more than the {} bytes it announced", size_);
        case Fault::TooShort: return fmt::format("{} of the {} bytes announced arrived", decoded_, size_);
        case Fault::Sink: return "the bytes could not be written here";
    }
    return {};
}

}  // namespace vorna::remote
