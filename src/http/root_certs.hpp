// Trusted root certificates as the system keeps them: DER bytes, found by subject.
// The build turns the PEM bundle it embeds into a table of records (the subject's
// hash, then the certificate) with the same code that reads a PEM file at run time,
// so a command neither decodes the bundle's base64 nor parses its names at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

namespace vorna::http::root_certs {

// The DER bytes of every certificate block of a PEM text; a block that is not valid
// base64 is left out.
std::vector<std::string> pem_certificates(std::string_view pem);

// The subject Name of a DER certificate, as DER, without parsing the rest of it.
std::optional<std::string_view> subject_of(std::string_view cert);

// OpenSSL's hash of a name's canonical form (the one of hashed certificate folders):
// names that X509_NAME_cmp finds equal have equal hashes. Nothing when the digest is
// not available.
std::optional<std::uint32_t> name_hash(const X509_NAME* name);

// One record of the table: the subject's name_hash and the certificate.
struct Record {
    std::uint32_t subject_hash = 0;
    std::string_view der;
};

// Appends a record to a table: the hash and the certificate's length as four
// little-endian bytes each, then the certificate.
void append_record(std::string& table, const Record& record);

// The first record of the table, taken off it; nothing at its end or when the rest
// is not a whole record.
std::optional<Record> next_record(std::string_view& table);

}  // namespace vorna::http::root_certs
