/*
 * Turns response bytes into UTF-8 text and handles the strings around a request: URLs, cookie
 * lines, redirect targets and form-encoded pairs. The functions keep no shared state, so no call
 * has to come before another. For cookies, split_url and parse_cookie_line both lower-case the
 * host side, and StoredCookie::matches relies on that when it compares the two byte by byte.
 * form_encode and query_pairs work in opposite directions over the same escapes, "+" for a space
 * and %XX for other bytes. split_url and query_pairs read URLs with libcurl's parser, while
 * resolve_location uses util::parse_url.
 */
#include "http/web_codec.hpp"
#include "http/browser_client.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <vector>

#include <curl/curl.h>
#include <iconv.h>

#include "util/strings.hpp"
#include "util/unicode.hpp"
#include "util/url.hpp"

namespace vorna::http {

namespace {

// The charset parameter of a Content-Type value, lower-cased, without quotes.
std::string charset_of(std::string_view content_type) {
    // Lower-casing the whole value makes the parameter name and the label case-insensitive at
    // once. Blanks go before the quotes are looked for, so `Charset="ISO-8859-1" ; x=y` still ends
    // as iso-8859-1.
    std::string ct = util::ascii_lower(content_type);
    auto pos = ct.find("charset=");
    if (pos == std::string::npos) return {};
    std::string v = ct.substr(pos + 8);
    v = v.substr(0, v.find(';'));
    v = std::string(util::trim_ascii_space(v));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

}  // namespace

// Each path returns a value, never the error side: undecodable input shows up as U+FFFD in the
// text.
std::expected<std::string, std::string> decode_charset(std::string_view body, std::string_view content_type) {
    std::string cs = charset_of(content_type);
    if (cs.empty() || cs == "utf-8" || cs == "utf8") return util::utf8_lossy(body);
    iconv_t cd = iconv_open("UTF-8", cs.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return util::utf8_lossy(body);  // unknown label: read as UTF-8
    std::unique_ptr<void, int (*)(iconv_t)> guard(cd, &iconv_close);
    std::string out;
    std::vector<char> buf(4096);
    // iconv wants a writable char pointer and advances it, hence the copy of the body.
    std::string in(body);
    char* src = in.data();
    std::size_t src_left = in.size();
    while (src_left > 0) {
        char* dst = buf.data();
        std::size_t dst_left = buf.size();
        std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
        // Append before looking at rc: iconv may have converted part of the input before it
        // stopped, and the next round starts again at the front of buf.
        out.append(buf.data(), buf.size() - dst_left);
        if (rc == static_cast<std::size_t>(-1)) {
            // E2BIG only means that buf is full; src already stands after the converted input, so
            // the loop resumes there.
            if (errno == E2BIG) continue;
            // A byte the charset does not define: mark it and go on.
            out += "\xEF\xBF\xBD";
            // Stepping over one byte guarantees progress. A multi-byte character cut off at the
            // end of the body also lands here, giving one mark for each leftover byte.
            ++src;
            --src_left;
        }
    }
    return out;
}

std::optional<UrlParts> split_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Copies a part out and frees libcurl's string, which the caller of curl_url_get owns. A part
    // that is absent comes back as nullopt.
    auto get = [&](CURLUPart part) -> std::optional<std::string> {
        char* v = nullptr;
        if (curl_url_get(u.get(), part, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
        std::string s(v);
        curl_free(v);
        return s;
    };
    auto scheme = get(CURLUPART_SCHEME);
    auto host = get(CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;
    std::string path = get(CURLUPART_PATH).value_or(std::string());
    return UrlParts{util::ascii_lower(*scheme), util::ascii_lower(*host), path.empty() ? std::string(1, '/') : std::move(path)};
}

// Reads tab-separated fields in the order domain, subdomain flag, path, secure flag, expiry, name,
// value. Lines starting with "#" are comments, except that "#HttpOnly_" is a prefix on a real
// cookie and is stripped first.
std::optional<StoredCookie> parse_cookie_line(std::string_view line) {
    constexpr std::string_view http_only = "#HttpOnly_";
    if (line.starts_with(http_only)) line.remove_prefix(http_only.size());
    else if (line.starts_with("#")) return std::nullopt;
    std::vector<std::string_view> f;
    for (std::size_t start = 0;;) {
        auto tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    // The value may be missing, which leaves it empty; a line without a name field is refused.
    if (f.size() < 6) return std::nullopt;
    StoredCookie c;
    std::string_view domain = f[0];
    if (domain.starts_with(".")) domain.remove_prefix(1);
    c.domain = util::ascii_lower(domain);
    c.include_subdomains = f[1] == "TRUE";
    c.path = std::string(f[2]);
    c.secure = f[3] == "TRUE";
    // An expiry that is not a number or does not fit in 64 bits counts as 0, a session cookie.
    if (std::from_chars(f[4].data(), f[4].data() + f[4].size(), c.expires).ec != std::errc{}) c.expires = 0;
    c.name = std::string(f[5]);
    if (f.size() > 6) c.value = std::string(f[6]);
    return c;
}

bool StoredCookie::matches(const UrlParts& url, std::int64_t now_seconds) const {
    bool host_ok = url.host == domain ||
                   (include_subdomains && url.host.size() > domain.size() && url.host.ends_with(domain) &&
                    url.host[url.host.size() - domain.size() - 1] == '.');
    if (!host_ok) return false;
    if (secure && url.scheme != "https") return false;
    if (expires != 0 && expires <= now_seconds) return false;
    if (path.empty() || path == "/") return true;
    if (url.path == path) return true;
    // The prefix must end at a segment border: "/foo" covers "/foo/bar" but not "/foobar". Equal
    // paths have returned already, so url.path is longer here and the index is in range.
    return url.path.starts_with(path) && (path.back() == '/' || url.path[path.size()] == '/');
}

// ---- URLs and form bodies ------------------------------------------------------------

std::string resolve_location(std::string_view current, std::string_view location) {
    // As a browser resolves it: "#f" keeps the path and query, "\\host\\p" names a
    // host, "https:p" is relative to an https page, blanks around the reference go and
    // tabs and line breaks inside it are dropped. An absolute reference is read by the
    // same parser, and its serialisation is what is requested next: the origin checks
    // and libcurl then see one host, however libcurl would read the text as sent.
    auto base = util::parse_url(current);
    auto resolved = util::parse_url(location, base ? &*base : nullptr);
    // A reference that cannot be parsed is handed back as it was sent.
    if (!resolved) return std::string(location);
    return resolved->serialize();
}

namespace {

void form_serialize(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : s) {
        // Without the unsigned cast, bytes from 0x80 up could be negative, which std::isalnum does
        // not accept and which would break the table index. The two bytes of "é" become %C3%A9.
        auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" without two hex digits after it stays as it is, so "100%" survives. UTF-8 is repaired only
// at the end, because one character may be spread over several escapes.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return util::utf8_lossy(out);
}

}  // namespace

std::string form_encode(const Pairs& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Each field writes at least its "=", so out is empty only before the first one, even when
        // names are empty.
        if (!out.empty()) out.push_back('&');
        form_serialize(out, name);
        out.push_back('=');
        form_serialize(out, value);
    }
    return out;
}

Pairs query_pairs(const std::string& url) {
    Pairs out;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return out;
    char* q = nullptr;
    if (curl_url_get(u.get(), CURLUPART_QUERY, &q, 0) != CURLUE_OK || q == nullptr) return out;
    std::string query(q);
    curl_free(q);
    // The query is still percent-encoded here. Splitting before decoding keeps escaped separators
    // inside their value: "a=1%262" gives the pair a, "1&2". Only the first "=" splits, and a
    // piece without one gets an empty value.
    std::string_view rest = query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        out.emplace_back(form_decode(name), form_decode(value));
    }
    return out;
}

}  // namespace vorna::http
