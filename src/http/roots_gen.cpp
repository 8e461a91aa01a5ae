// Build tool: turns the PEM bundle of trusted roots into the table the vorna command
// carries (see root_certs.hpp), so that no run decodes base64 or hashes names for it.
//
//   vorna_roots_gen <bundle.pem> <table out>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "http/root_certs.hpp"

namespace root_certs = vorna::http::root_certs;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: vorna_roots_gen <bundle.pem> <table out>\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "vorna_roots_gen: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::ostringstream pem;
    pem << in.rdbuf();

    std::string table;
    std::size_t kept = 0, skipped = 0;
    for (const auto& der : root_certs::pem_certificates(pem.str())) {
        // A certificate whose subject cannot be read could never be found as an issuer,
        // at run time as before: it is left out, with a word.
        auto subject = root_certs::subject_of(der);
        const auto* p = subject ? reinterpret_cast<const unsigned char*>(subject->data()) : nullptr;
        X509_NAME* name = p ? d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->size())) : nullptr;
        auto hash = name ? root_certs::name_hash(name) : std::nullopt;
        X509_NAME_free(name);
        if (!hash) {
            ++skipped;
            continue;
        }
        root_certs::append_record(table, {*hash, der});
        ++kept;
    }
    if (kept == 0) {
        std::cerr << "vorna_roots_gen: no certificate in " << argv[1] << "\n";
        return 1;
    }
    if (skipped > 0) std::cerr << "vorna_roots_gen: left out " << skipped << " unreadable certificate(s)\n";
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(table.data(), static_cast<std::streamsize>(table.size()));
    out.close();
    if (!out) {
        std::cerr << "vorna_roots_gen: cannot write " << argv[2] << "\n";
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
