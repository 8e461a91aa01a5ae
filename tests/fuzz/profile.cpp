// Build profiles: the YAML reader with its core-schema typing and the checks of
// every key. A key file named by the profile is looked for beside it, in a
// folder made for the run; the password and key sources answer at once.
#include <filesystem>
#include <string>

#include "fuzz.hpp"
#include "profile/profile.hpp"

namespace {

using namespace vorna;

std::size_t depth(const profile::Yaml& y) {
    std::size_t d = 0;
    for (const auto& item : y.items) d = std::max(d, depth(item));
    for (const auto& [key, value] : y.members) d = std::max({d, depth(key), depth(value)});
    return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::private_home("profile");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content = fuzz::as_text(data, size);
    if (auto stream = profile::parse_yaml_stream(content)) {
        for (const auto& doc : *stream) {
            (void)doc.kind_name();
            (void)doc.key_text();
            FUZZ_CHECK(depth(doc) <= size + 1);
        }
    }
    const std::string path = (fuzz::private_home("profile") / "profile.yaml").string();
    auto doc = profile::parse_yaml(content, path);
    if (!doc) {
        (void)doc.error().fmt();
        return 0;
    }
    const profile::TextSource password = [] { return Result<std::string>("correct horse battery"); };
    const profile::TextSource key = [] { return Result<std::string>("ssh-ed25519 AAAAC3Nza fuzz@example"); };
    auto built = profile::validate(*doc, path, password, key);
    if (!built) {
        (void)built.error().fmt();
        return 0;
    }
    FUZZ_CHECK(!built->template_name.empty());
    FUZZ_CHECK(!built->hostname.empty());
    (void)profile::default_hostname(built->template_name);
    return 0;
}
