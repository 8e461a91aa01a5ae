// What `ssh -G` prints for a command line: the reader of the agent ssh asks,
// whether only identity files are offered, and the identity files, resolved or
// not. An agent it names is never empty, it finds no more identity files (of both
// kinds together) than the lines that name one, IdentitiesOnly holds only where a
// line says "yes", and the same text reads the same twice.
#include <algorithm>
#include <cstddef>
#include <string>

#include "fuzz.hpp"
#include "remote/key.hpp"
#include "remote/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = vorna::fuzz::as_text(data, size);
    const auto read = vorna::remote::read_ssh_identities(text);
    if (read.agent) FUZZ_CHECK(!read.agent->empty());
    std::size_t files = 0;
    bool only = false;
    for (const auto& line : vorna::remote::split_lines(text)) {
        if (line.find("identityfile ") != std::string::npos) ++files;
        if (line.find("identitiesonly yes") != std::string::npos) only = true;
    }
    FUZZ_CHECK(read.identity_files.size() + read.unresolved_identity_files.size() <= files);
    FUZZ_CHECK(!read.identities_only || only);
    const auto again = vorna::remote::read_ssh_identities(text);
    FUZZ_CHECK(again.agent == read.agent && again.identities_only == read.identities_only &&
               again.identity_files == read.identity_files &&
               again.unresolved_identity_files == read.unresolved_identity_files);
    return 0;
}
