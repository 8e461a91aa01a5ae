// Tokens: the "exp" claim of a JSON Web Token (what a session's expiry comes
// from), the token found in the platform's assertion-consumer answer, and the two
// base64 alphabets the tokens and the SAML response use.
//
// Input: a token on the first line, the answer's URL on the second, one cookie
// "name=value" on the third, the answer's body after them.
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "fuzz.hpp"
#include "types/types.hpp"
#include "util/base64.hpp"
#include "vornavdi/saml_login.hpp"

namespace {

using namespace vorna;

void check_base64(std::string_view bytes) {
    auto plain = util::base64_decode(util::base64_encode(bytes));
    FUZZ_CHECK(plain && *plain == bytes);
    auto url = util::base64url_decode(util::base64url_encode(bytes));
    FUZZ_CHECK(url && *url == bytes);
    // A text that decodes is the canonical form of what it decodes to.
    if (auto decoded = util::base64_decode(bytes)) FUZZ_CHECK(util::base64_encode(*decoded) == bytes);
    (void)util::base64url_decode(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::string_view token = in.line();
    const std::string url(in.line());
    const std::string_view cookie = in.line();
    const std::string_view body = in.rest();

    if (auto exp = types::jwt_expiry(token)) (void)types::format_datetime(*exp);
    const Session session = Session::make(std::string(token), "user");
    (void)session.is_valid();
    (void)session.to_json();

    std::unordered_map<std::string, std::string> cookies;
    if (auto eq = cookie.find('='); eq != std::string_view::npos)
        cookies.emplace(std::string(cookie.substr(0, eq)), std::string(cookie.substr(eq + 1)));
    if (auto found = vornavdi::extract_jwt(url, body, cookies)) {
        // A token is never empty and loses its quotes.
        FUZZ_CHECK(!found->empty() && found->front() != '"' && found->back() != '"');
    }

    check_base64(token);
    check_base64(fuzz::as_text(data, size));
    return 0;
}
