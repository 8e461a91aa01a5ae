// The guest's answer to a download on the base64 road, read as it arrives: a
// greeting, the size line, the file's text. Whatever the guest sends, no more
// bytes are handed on than it announced, a reply counts as whole only when
// exactly the announced bytes arrived, and how the reply is cut into pieces on
// the way changes nothing. A well-formed reply made from the input gives back the
// input's bytes exactly.
//
// Input: one byte that sets the piece size, then the reply.
#include <string>
#include <vector>

#include "fuzz.hpp"
#include "remote/reply.hpp"
#include "util/base64.hpp"

namespace {

using vorna::remote::SizedReply;

struct Read {
    bool whole = false;
    SizedReply::Fault fault = SizedReply::Fault::None;
    std::string bytes;
    std::uint64_t announced = 0;
    bool sized = false;
};

Read read_in_pieces(std::string_view reply, std::size_t piece) {
    Read r;
    SizedReply decoder([&](std::string_view bytes) {
        r.bytes.append(bytes);
        return true;
    });
    bool going = true;
    for (std::size_t at = 0; going && at < reply.size(); at += piece) going = decoder.feed(reply.substr(at, piece));
    r.whole = going && decoder.finish();
    r.fault = decoder.fault();
    r.sized = decoder.announced();
    r.announced = decoder.announced_size();
    // Never more than announced, whatever happened.
    if (r.sized) FUZZ_CHECK(r.bytes.size() <= r.announced);
    FUZZ_CHECK(r.whole == (r.fault == SizedReply::Fault::None));
    if (r.whole) FUZZ_CHECK(r.bytes.size() == r.announced);
    FUZZ_CHECK(!decoder.fault_text().empty() || r.whole);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vorna::fuzz::Input in(data, size);
    const std::size_t piece = 1 + in.byte() % 64;
    const std::string_view reply = in.rest();

    const Read whole = read_in_pieces(reply, reply.size() + 1);
    const Read cut = read_in_pieces(reply, piece);
    FUZZ_CHECK(whole.whole == cut.whole);
    if (whole.whole) FUZZ_CHECK(whole.bytes == cut.bytes);

    // The input as a file: its reply, greeting and line endings of either family
    // included, comes back exactly.
    for (const char* end : {"", "\r\n"}) {
        const std::string made = "Welcome.\r\nEnjoy.\nvorna-size " + std::to_string(reply.size()) + "\r\n" +
                                 vorna::util::base64_encode(reply) + end;
        const Read back = read_in_pieces(made, piece);
        FUZZ_CHECK(back.whole);
        FUZZ_CHECK(back.bytes == reply);
    }
    // The same reply announcing one byte fewer is cut off, never taken whole.
    if (!reply.empty()) {
        const std::string longer = "vorna-size " + std::to_string(reply.size() - 1) + "\n" +
                                   vorna::util::base64_encode(reply);
        const Read cutoff = read_in_pieces(longer, piece);
        FUZZ_CHECK(!cutoff.whole);
        FUZZ_CHECK(cutoff.fault == SizedReply::Fault::TooLong);
    }
    return 0;
}
