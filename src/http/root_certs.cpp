/*
 * Splits PEM text into DER certificates, cuts the subject Name out of a certificate with a small
 * DER reader, and writes and reads the flat table of hashed certificates. Both read_tlv and
 * next_record take a view by reference and move it past what they return, so repeated calls walk a
 * buffer; on failure the view stays where it was. The views handed back point into the caller's
 * bytes, which must outlive them.
 */
#include "http/root_certs.hpp"

#include <algorithm>

#include "util/base64.hpp"

namespace vorna::http::root_certs {

std::vector<std::string> pem_certificates(std::string_view pem) {
    static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view end = "-----END CERTIFICATE-----";
    static constexpr std::string_view blank = "\r\n \t";
    std::vector<std::string> out;
    std::size_t pos = 0;
    std::string b64;
    while ((pos = pem.find(begin, pos)) != std::string_view::npos) {
        std::size_t body = pos + begin.size();
        std::size_t stop = pem.find(end, body);
        if (stop == std::string_view::npos) break;
        // The base64 lines, joined: a run of text at a time, not a character.
        b64.clear();
        std::string_view rest = pem.substr(body, stop - body);
        while (!rest.empty()) {
            std::size_t text = rest.find_first_not_of(blank);
            if (text == std::string_view::npos) break;
            rest.remove_prefix(text);
            // On the last run find_first_of gives npos, which min turns into the rest of the text.
            std::size_t gap = std::min(rest.find_first_of(blank), rest.size());
            b64.append(rest.substr(0, gap));
            rest.remove_prefix(gap);
        }
        if (auto der = util::base64_decode(b64)) out.push_back(std::move(*der));
        pos = stop + end.size();
    }
    return out;
}

namespace {

// One DER element: tag, and the span of its contents.
struct Tlv {
    unsigned char tag = 0;
    std::string_view content;
    std::string_view whole;
};

std::optional<Tlv> read_tlv(std::string_view& in) {
    if (in.size() < 2) return std::nullopt;
    auto tag = static_cast<unsigned char>(in[0]);
    std::size_t len = static_cast<unsigned char>(in[1]);
    std::size_t header = 2;
    if (len & 0x80) {
        std::size_t n = len & 0x7F;
        // A count of 0 is the indefinite form, which DER forbids. Otherwise the count's bytes
        // follow, high byte first: 30 82 01 0A has n = 2, len = 266 and header = 4.
        if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
        len = 0;
        for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
        header += n;
    }
    // Subtracting cannot wrap, since the header is already known to fit; header + len could where
    // size_t has 32 bits.
    if (in.size() - header < len) return std::nullopt;
    Tlv t{tag, in.substr(header, len), in.substr(0, header + len)};
    in.remove_prefix(header + len);
    return t;
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The caller must pass at least four bytes. Reading from the last down undoes put_u32: 0A 01 00 00
// gives 266.
std::uint32_t get_u32(std::string_view in) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    return v;
}

}  // namespace

std::optional<std::string_view> subject_of(std::string_view cert) {
    auto outer = read_tlv(cert);
    if (!outer || outer->tag != 0x30) return std::nullopt;
    std::string_view c = outer->content;
    auto tbs = read_tlv(c);
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    std::string_view t = tbs->content;
    auto field = read_tlv(t);
    // The version may be absent; the field read first is then already the serial, so four more
    // reads end on the subject either way.
    if (field && field->tag == 0xA0) field = read_tlv(t);  // explicit version
    // serial, signature algorithm, issuer, validity, then the subject
    for (int i = 0; i < 4 && field; ++i) field = read_tlv(t);
    if (!field || field->tag != 0x30) return std::nullopt;
    // The tag and length stay on, as d2i_X509_NAME expects the complete element.
    return field->whole;
}

std::optional<std::uint32_t> name_hash(const X509_NAME* name) {
    int ok = 0;
    unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (!ok) return std::nullopt;
    return static_cast<std::uint32_t>(hash);
}

void append_record(std::string& table, const Record& record) {
    put_u32(table, record.subject_hash);
    put_u32(table, static_cast<std::uint32_t>(record.der.size()));
    table.append(record.der);
}

std::optional<Record> next_record(std::string_view& table) {
    if (table.size() < 8) return std::nullopt;
    Record r{get_u32(table), {}};
    std::uint32_t size = get_u32(table.substr(4));
    if (table.size() - 8 < size) return std::nullopt;
    r.der = table.substr(8, size);
    table.remove_prefix(8 + size);
    return r;
}

}  // namespace vorna::http::root_certs
