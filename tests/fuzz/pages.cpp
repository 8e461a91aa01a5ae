// The identity provider's sign-in pages: the "$Config" object of a login page,
// hidden inputs, form actions and whole forms, error pages, and the HTML tree
// with its selectors. Pure reading: no request is sent.
#include <nlohmann/json.hpp>

#include "auth/html.hpp"
#include "auth/pages.hpp"
#include "fuzz.hpp"

namespace {

using namespace vorna;

constexpr const char* kPageUrl = "https://login.example/tenant/login?x=1#f";

void read_tree(std::string_view page) {
    auth::html::Document doc(page);
    for (const char* selector : {"form", "input", "meta", "script"}) {
        const auto* first = doc.select_first(selector);
        if (first == nullptr) continue;
        (void)auth::html::attribute(first, "action");
        for (const auto* input : auth::html::select_all(first, "input")) {
            (void)auth::html::attribute(input, "name");
            (void)auth::html::attribute(input, "value");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view page = fuzz::as_text(data, size);

    if (auto config = auth::extract_config_json(page)) (void)config->dump();
    if (auto config = auth::parse_azure_config(page)) {
        // The address the password goes to is made absolute.
        FUZZ_CHECK(config->url_post.find("://") != std::string::npos);
    } else {
        (void)config.error().fmt();
    }
    for (const char* name : {"SAMLResponse", "RelayState", "ctx", "flowToken", "canary"})
        (void)auth::hidden_input_value(page, name);
    (void)auth::form_action(page);
    if (auto form = auth::scrape_form(page, kPageUrl)) FUZZ_CHECK(!form->action.empty());
    if (auto error = auth::detect_error_page(page, "corr-1"); !error) (void)error.error().fmt();
    if (auto code = auth::aadsts_regex().capture(page)) (void)auth::aadsts_message(*code);
    read_tree(page);
    return 0;
}
