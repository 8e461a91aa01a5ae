// URLs read and resolved the way a browser does (the WHATWG URL standard's basic
// parser with UTF-8 only): relative references against a base, back slashes in
// http(s) URLs, blanks trimmed, tabs and line breaks dropped, dot segments removed,
// IPv4 and IPv6 hosts in canonical form. Hosts that are not ASCII are not handled
// (there is no IDNA mapping here): such a URL does not parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::util {

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // serialised: domain, IPv4, "[IPv6]", opaque or empty
    std::optional<std::uint16_t> port;  // none for the scheme's default port
    bool has_opaque_path = false;       // "mailto:x": the path is one text, not segments
    std::string opaque_path;
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const;
    std::string serialize(bool exclude_fragment = false) const;
};

// The URL the input designates, resolved against `base` when given; none when the
// input is not a URL (or a relative one without a base it can use).
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The host of a URL written "scheme://host...", as the parser serialises it
// ("https://Vdi.example:8443/x" gives "vdi.example"); empty when the text does not
// parse, has no host, or names none between "//" and its path ("https:///x").
std::string url_host(std::string_view url);

// Where a URL's requests go, which decides what may follow a redirect: its scheme,
// host and port, the port filled in with the scheme's default. Two URLs are of one
// origin when these are equal; the user name, password, path, query and fragment
// play no part.
struct Origin {
    std::string scheme;  // lower case
    std::string host;    // as the parser serialises it: lower case, "[IPv6]" in canonical form
    std::uint16_t port = 0;

    bool operator==(const Origin&) const = default;
    // "scheme://host:port", the port always written.
    std::string serialize() const;
};

// The origin of an absolute http, https, ws, wss or ftp URL; none for another
// scheme, a URL without a host, or one that does not parse.
std::optional<Origin> url_origin(const Url& url);
std::optional<Origin> url_origin(std::string_view url);

}  // namespace vorna::util
