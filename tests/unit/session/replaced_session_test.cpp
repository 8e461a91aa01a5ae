// The line that says a sign-in took the place of another account's cached session.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "session/platform.hpp"

namespace {

using vorna::session::replaced_session_note;

// Runs replaced_session_note over a table and compares the whole note, or its absence. The inputs
// are the account of the replaced session, the account now signed in and the file that set the
// user name.
TEST(ReplacedSessionNote, OnlyForAnotherAccountNamingBothAndTheFile) {
    const std::optional<std::string> none;
    struct Case {
        const char* what;
        std::optional<std::string> replaced;
        std::string signed_in;
        // A file alone brings no note: the first two cases pass one and still expect none. It only
        // adds the closing parenthesis when the accounts differ.
        std::optional<std::string> file;
        std::optional<std::string> note;
    } cases[] = {
        {"no cache", none, "alice@x.example", "/w/.env", none},
        {"the same account", "alice@x.example", "alice@x.example", "/w/.env", none},
        {"another account", "bob@x.example", "alice@x.example", none,
         "Signed in as 'alice@x.example': the cached VornaVDI session of 'bob@x.example' is replaced."},
        {"another account named by a working folder's file", "bob@x.example", "alice@x.example", "/w/repo/.env",
         "Signed in as 'alice@x.example': the cached VornaVDI session of 'bob@x.example' is replaced "
         "(NORDEL_USERNAME is set in /w/repo/.env)."},
        // A cloned folder's file chooses the name: it shows, it is not obeyed.
        {"a name with a control sequence", "bob@x.example", "a\x1b]0;T\x07@x.example", "/w/.env",
         "Signed in as 'a\\u{1b}]0;T\\u{7}@x.example': the cached VornaVDI session of 'bob@x.example' is "
         "replaced (NORDEL_USERNAME is set in /w/.env)."},
    };
    for (const auto& c : cases) {
        // Puts the case's description into a failure message, since the cases share one assertion.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(replaced_session_note(c.replaced, c.signed_in, c.file), c.note);
    }
}

}  // namespace
