// Whether a redirect stays within its origin is decided by one function,
// util::url_origin: the platform transport keeps the token only on redirects within
// the origin, and the sign-in accepts only a login page of the identity provider's
// origin. Each pair of URLs below is put to the function and to the callers through
// what they do (a redirect from one stand-in to another, where both ends are served),
// and all must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>

#include "auth/signin.hpp"
#include "http/browser_client.hpp"
#include "http/transport.hpp"
#include "util/settings.hpp"
#include "util/url.hpp"
#include "env_override.hpp"
#include "standin.hpp"

namespace vorna {
namespace {

using test::Json;

struct Pair {
    const char* from;      // the origin of the first request
    const char* location;  // the redirect's Location: "{a}" and "{b}" are the two servers' ports, "{to}" the path
    bool same_origin;
    bool served;  // both ends are stand-ins, so the callers can follow the redirect
};

const Pair kPairs[] = {
    {"https://127.0.0.1:{a}", "https://127.0.0.1:{a}{to}", true, true},
    {"https://127.0.0.1:{a}", "{to}", true, true},
    {"https://localhost:{a}", "https://LocalHost:{a}{to}", true, true},
    {"https://127.0.0.1:{a}", "https://0x7f.1:{a}{to}", true, true},
    {"https://127.0.0.1:{a}", "https://user:pw@127.0.0.1:{a}{to}", true, true},
    {"https://127.0.0.1:{a}", "https://localhost:{a}{to}", false, true},
    {"https://127.0.0.1:{a}", "//localhost:{a}{to}", false, true},
    {"https://127.0.0.1:{a}", "https://127.0.0.1:{b}{to}", false, true},
    {"https://127.0.0.1:{a}", "https://127.0.0.1:{a}@localhost:{b}{to}", false, true},
    // A back slash ends the host of an https URL, as a browser reads it: this is
    // localhost:{b}, with "@127.0.0.1:{a}" the start of its path.
    {"https://127.0.0.1:{a}", "https://localhost:{b}\\@127.0.0.1:{a}{to}", false, true},
    // No stand-in behind these (default ports, IPv6, other names): the function and
    // the sign-in's check of an address as it stands.
    {"https://idp.example", "https://idp.example:443/x", true, false},
    {"http://idp.example", "HTTP://IDP.Example:80/x", true, false},
    {"https://idp.example", "http://idp.example/x", false, false},
    {"https://idp.example", "https://idp.example:80/x", false, false},
    {"https://idp.example", "https://idp.example@evil.example/x", false, false},
    {"https://idp.example", "https://evil.example\\@idp.example/x", false, false},
    {"https://[::1]:8443", "https://[0:0::1]:8443/x", true, false},
    {"https://[::1]:8443", "https://[::2]:8443/x", false, false},
};

std::string replaced(std::string text, const std::string& name, const std::string& value) {
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
    }
    return text;
}

std::string port_of(const test::Standin& s) { return s.origin().substr(s.origin().rfind(':') + 1); }

class RedirectOrigin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test::trust_shared_ca();
        test::Standin::Options options;
        options.alt_hosts = {"localhost"};
        a_ = test::Standin::start(options).release();
        b_ = test::Standin::start(options).release();
    }
    static void TearDownTestSuite() {
        delete a_;
        delete b_;
    }

    static std::string fill(const std::string& text, const std::string& to) {
        return replaced(replaced(replaced(text, "{a}", port_of(*a_)), "{b}", port_of(*b_)), "{to}", to);
    }
    // The path (and query) that a request for the URL asks for.
    static std::string path_of(const vorna::util::Url& url) {
        const std::string text = url.serialize(true);
        return text.substr(text.find('/', text.find("://") + 3));
    }
    // Server a answers `from` with a redirect to `location`; whichever server the
    // redirect reaches answers the path it leads to, which is returned.
    static std::string redirect(const std::string& origin, const std::string& from, const std::string& location) {
        Json moved = Json::object();
        moved["status"] = 302;
        moved["headers"] = Json::array({Json::array({"Location", location})});
        a_->script("GET", from, Json::array({moved}));
        auto base = vorna::util::parse_url(origin + from);
        auto target = base ? vorna::util::parse_url(location, &*base) : std::nullopt;
        if (!target) return {};
        Json found = Json::object();
        found["json"] = Json::object();
        for (auto* s : {a_, b_}) s->script("GET", path_of(*target), Json::array({found}));
        return path_of(*target);
    }
    // The requests for `path` that either server got.
    static std::vector<Json> requests_for(const std::string& path) {
        std::vector<Json> out;
        for (auto* s : {a_, b_}) {
            for (const auto& entry : s->log()) {
                if (entry.at("path") == path) out.push_back(entry);
            }
        }
        return out;
    }

    static inline test::Standin* a_ = nullptr;
    static inline test::Standin* b_ = nullptr;
};

TEST_F(RedirectOrigin, BothCallersFollowTheOneOriginFunction) {
    auto transport = http::BlockingTransport::make();
    ASSERT_TRUE(transport) << transport.error();
    for (std::size_t i = 0; i < std::size(kPairs); ++i) {
        const auto& pair = kPairs[i];
        const std::string row = "/row" + std::to_string(i);
        const std::string from = fill(pair.from, "");
        const std::string location = fill(pair.location, row + "/to");
        SCOPED_TRACE(from + " -> " + location);

        // The one function, on the target as a redirect resolves it.
        auto base = vorna::util::parse_url(from);
        ASSERT_TRUE(base);
        auto target = vorna::util::parse_url(location, &*base);
        ASSERT_TRUE(target);
        EXPECT_EQ(vorna::util::url_origin(*base) == vorna::util::url_origin(*target), pair.same_origin);

        // The sign-in: the identity provider's origin is `from`.
        test::EnvOverride idp("VORNA_IDP_ORIGIN", from.c_str());
        settings::reload();
        if (!pair.served) {
            // An address the sign-in reads from a page is checked as it stands.
            EXPECT_EQ(auth::is_idp_origin(location), pair.same_origin);
            continue;
        }
        auto client = http::build_client(http::TransportConfig{.request_delay = std::chrono::nanoseconds(0)});
        ASSERT_TRUE(client) << client.error().fmt();
        const std::string page = redirect(from, row + "/sign-in", fill(pair.location, row + "/sign-in/to"));
        auto landed = auth::start_at_identity_provider(*client, from + row + "/sign-in");
        EXPECT_EQ(landed.has_value(), pair.same_origin) << (landed ? *landed : landed.error().fmt());
        EXPECT_EQ(requests_for(page).size(), 1u) << page;

        // The platform transport: the token goes on within the origin only.
        const std::string api = redirect(from, row + "/api", fill(pair.location, row + "/api/to"));
        auto answer = (*transport)->send("GET", from + row + "/api", {{"Authorization", "Bearer t"}}, nullptr, {});
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->status, 200);
        auto reached = requests_for(api);
        ASSERT_EQ(reached.size(), 1u) << api;
        auto tokens = test::header_values(reached[0], "Authorization");
        EXPECT_EQ(std::ranges::count(tokens, std::string("Bearer t")), pair.same_origin ? 1 : 0);
    }
    settings::reload();
}

}  // namespace
}  // namespace vorna
