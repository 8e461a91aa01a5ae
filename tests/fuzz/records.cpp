// The platform records read from JSON answers and cache files, and the release
// indexes: every reader is applied to the document and to each of its members
// and elements, since answers nest records in lists and objects. The session and
// route records read back what they write (the expiry to the microsecond, as
// it is written).
#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "install_images/install_images.hpp"
#include "remote/route.hpp"
#include "types/types.hpp"
#include "util/json.hpp"
#include "vornavdi/client.hpp"

namespace {

using vorna::Json;

// Takes a value of any JSON kind, since the caller passes scalars and arrays as well as objects.
// Most results are thrown away: those calls only have to return without a fault, whatever the
// value holds. Session and Route results are also checked by a round trip.
void read_records(const Json& value) {
    using namespace vorna;
    (void)Desktop::from_json(value);
    (void)Template::from_json(value);
    (void)Media::from_json(value, true);
    (void)Media::from_json(value, false);
    (void)VpnConfig::from_json(value);
    (void)BastionTarget::from_json(value);
    (void)ApiKeyStatus::from_json(value);
    (void)InstallProfile::from_json(value);
    (void)ReadyStorage::from_json(value);
    (void)types::json_truth(value);
    (void)types::os_from_image(&value);
    (void)types::json_port(&value, 22);

    if (auto session = Session::from_json(value)) {
        auto again = Session::from_json(session->to_json());
        FUZZ_CHECK(again.has_value());
        // The expiry is compared as formatted text, not as a time point, because digits finer than
        // the text carries are lost in to_json.
        FUZZ_CHECK(again->token == session->token && again->username == session->username &&
               types::format_datetime(again->expires_at) == types::format_datetime(session->expires_at));
    }
    if (auto route = remote::Route::from_json(value)) {
        auto again = remote::Route::from_json(route->to_json());
        FUZZ_CHECK(again.has_value());
        // Compares the two written forms, not the input, which may hold members the record does
        // not keep.
        FUZZ_CHECK(again->to_json() == route->to_json());
    }

    (void)vornavdi::status_field(value);
    (void)vornavdi::read_vcpus_memory(value);
    (void)vornavdi::hardware_patch(value);
    (void)vornavdi::is_set(&value);
    (void)vornavdi::parse_desktop_answer(value, "fuzz", std::nullopt, std::string("t1"), "/api/v4/desktop");
    for (const char* label : {"desktops", "templates", "media"}) {
        // Items are read as Desktop under all three labels, so the reader also meets entries of
        // other kinds.
        for (const Json& item : vornavdi::list_from_answer(value, label)) (void)Desktop::from_json(item);
    }
}

// Runs on the whole document only, not on its nested values as read_records does.
void read_indexes(const Json& value) {
    using namespace vorna::install_images;
    (void)pick_fedora_release(value, FedoraEdition::Server);
    (void)pick_fedora_release(value, FedoraEdition::Workstation);
    // Four release spellings for two editions make eight lookups per document.
    for (const char* release : {"lts", "latest", "24.04", "22"}) {
        (void)pick_ubuntu_image(value, "com.ubuntu.releases:ubuntu-server", UbuntuEdition::Server, release,
                                "https://releases.example/");
        (void)pick_ubuntu_image(value, "com.ubuntu.releases:ubuntu", UbuntuEdition::Desktop, release,
                                "https://releases.example/");
    }
    (void)release_matches(value);

    // The profiles come from the input too, so the picker may get an empty list or odd entries.
    std::vector<vorna::InstallProfile> profiles;
    for (const Json& item : vorna::vornavdi::list_from_answer(value, "items"))
        profiles.push_back(vorna::InstallProfile::from_json(item));
    (void)pick_install_profile(profiles, Distro::Ubuntu, "24.04.1");
    (void)pick_install_profile(profiles, Distro::Fedora, "latest");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = vorna::util::parse_json(vorna::fuzz::as_text(data, size));
    if (!parsed) return 0;
    read_records(*parsed);
    read_indexes(*parsed);
    // A scalar iterates as a single element, itself, so without this test it would be read twice.
    if (parsed->is_structured()) {
        for (const auto& item : *parsed) {
            read_records(item);
            // Reading stops two levels below the root: for {"a":[{"b":1}]} the root, the array and
            // {"b":1} are read, but the 1 is not passed on its own.
            if (item.is_structured())
                for (const auto& inner : item) read_records(inner);
        }
    }
    return 0;
}
