// The macOS address probe: the interface of an address in what "ifconfig" printed.
// The input's first line is the configuration's Address value, the rest the listing.
//
// A name found is the head of one of the listing's blocks (a line that starts with
// neither blank nor tab, up to its first ":"), and the listing holds the address's
// "inet" line. A block that holds the address, added after a listing that never
// names it, is found.
#include <optional>
#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "vpn/vpn.hpp"

namespace {

// Whether some line of the listing (a carriage return before its line feed dropped)
// starts a block named `name`.
bool heads_a_block(std::string_view listing, std::string_view name) {
    while (true) {
        const auto nl = listing.find('\n');
        std::string_view line = listing.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty() && line[0] != ' ' && line[0] != '\t' && line.substr(0, line.find(':')) == name) return true;
        if (nl == std::string_view::npos) return false;
        listing.remove_prefix(nl + 1);
    }
}

// The bare first address of an Address value, as ifconfig shows it.
std::string bare_address(std::string_view value) {
    value = value.substr(0, value.find(','));
    constexpr std::string_view blanks = " \t\r\n\v\f";
    while (!value.empty() && blanks.find(value.front()) != std::string_view::npos) value.remove_prefix(1);
    while (!value.empty() && blanks.find(value.back()) != std::string_view::npos) value.remove_suffix(1);
    return std::string(value.substr(0, value.find('/')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vorna::fuzz::Input in(data, size);
    const std::string_view address = in.line();
    const std::string_view listing = in.rest();
    const std::optional<std::string> found = vorna::vpn::ifconfig_inet(listing, address);
    const std::string bare = bare_address(address);
    if (found) {
        FUZZ_CHECK(found->find('\n') == std::string::npos && found->find(':') == std::string::npos);
        FUZZ_CHECK(heads_a_block(listing, *found));
        FUZZ_CHECK(!bare.empty() && listing.find("inet " + bare) != std::string_view::npos);
        return 0;
    }
    // Not found, and the listing never names the address: a block of its own after
    // the listing, with the address in the form ifconfig prints, is found. (A line
    // naming it before any block has started ends the search with nothing.)
    if (bare.empty() || bare.find('\n') != std::string::npos) return 0;
    if (listing.find("inet " + bare) != std::string_view::npos) return 0;
    std::string more(listing);
    if (!more.empty() && more.back() != '\n') more += '\n';
    more += "utun9: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1420\n\tinet " + bare + " --> " + bare +
            " netmask 0xffffffff\n";
    FUZZ_CHECK(vorna::vpn::ifconfig_inet(more, address) == "utun9");
    return 0;
}
