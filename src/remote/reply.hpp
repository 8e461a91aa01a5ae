// The guest's answer on the base64 road of a download, read as it arrives: what
// the bastion says first (its greeting), then the line "vorna-size N" that the
// read command prints before the file's base64 text. The size line proves that
// the command ran in the guest, so an empty file is told from a session that
// never got there, and the text is held to the size it announced.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vorna::remote {

inline constexpr std::string_view SIZE_MARKER = "vorna-size";

class SizedReply {
public:
    enum class Fault {
        None,
        Nothing,      // no byte came back at all
        NoSize,       // text came back, but no size line
        BadSize,      // a size line whose number cannot be read
        Undecodable,  // a character that is not base64 text in the body
        TooLong,      // more bytes than announced
        TooShort,     // fewer bytes than announced
        Sink,         // the sink refused the bytes (a local write failed)
    };

    // `sink` takes the decoded bytes in order; false stops the reply there.
    explicit SizedReply(std::function<bool(std::string_view)> sink);

    // Takes the next piece of the reply; false once it has gone wrong, after which
    // nothing more is taken or handed on.
    bool feed(std::string_view chunk);
    // The end of the reply: whether it was whole (the bytes handed on are exactly
    // the announced size).
    bool finish();

    Fault fault() const { return fault_; }
    // What went wrong, in words, for a message that names the file.
    std::string fault_text() const;
    bool announced() const { return body_; }
    std::uint64_t announced_size() const { return size_; }
    std::uint64_t decoded() const { return decoded_; }

private:
    bool fail(Fault f);
    bool head(std::string_view chunk);
    bool body(std::string_view chunk);
    bool flush_out();

    std::function<bool(std::string_view)> sink_;
    Fault fault_ = Fault::None;
    bool body_ = false;       // the size line has been read
    bool any_ = false;        // some byte came back
    bool ended_ = false;      // padding or trailing white space seen: only white space may follow
    bool trailing_ = false;   // white space after the text
    std::string head_;        // the reply up to the size line
    std::uint64_t size_ = 0;  // announced
    std::uint64_t decoded_ = 0;
    std::uint32_t acc_ = 0;   // bits of the current group
    int chars_ = 0;           // characters of the current group (0 to 3)
    int pads_ = 0;            // "=" seen
    std::string out_;         // decoded bytes not yet handed on
};

}  // namespace vorna::remote
