// The one lower-casing of names and filters: the full Unicode mapping as Python's
// str.lower gives it (every expected text below is what str.lower returns), the
// final sigma included.
#include <gtest/gtest.h>

#include <string>

#include "util/unicode.hpp"
#include "vornavdi/sorting.hpp"

TEST(Lowercase, FullMappingWithFinalSigma) {
    struct Case {
        const char* in;
        const char* lowered;
    } cases[] = {
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},        // ΟΔΟΣ: the word ends in ς
        {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"},                    // ΣΑΣ: σ first, ς last
        {"\u03a3", "\u03c3"},                                            // alone: no letter before it
        {"1\u03a3", "1\u03c3"},                                          // a digit has no case
        {"\u03a3\u0391", "\u03c3\u03b1"},                                // a letter follows
        {"\u0391\u03a3\u03a3", "\u03b1\u03c3\u03c2"},                    // ΑΣΣ
        {"\u0391\u03a3-\u03a7", "\u03b1\u03c2-\u03c7"},                  // the hyphen ends the word
        {"\u0391\u03a3 \u0392", "\u03b1\u03c2 \u03b2"},                  // so does a blank
        {"\u0391\u03a31", "\u03b1\u03c21"},                              // and a digit
        {"\u0391\u03a3.", "\u03b1\u03c2."},                              // a dot is looked through: nothing after it
        {"\u0391\u03a3'\u0392", "\u03b1\u03c3'\u03b2"},                  // an apostrophe inside a word is looked through
        {"\u0391'\u03a3", "\u03b1'\u03c2"},                              // ... before the sigma too
        {"\u0391\u03a3\u0301", "\u03b1\u03c2\u0301"},                    // a combining accent after it
        {"\u0391\u0301\u03a3", "\u03b1\u0301\u03c2"},                    // and before it
        {"\u0391\u03a3\u00ad", "\u03b1\u03c2\u00ad"},                    // a soft hyphen (a format character)
        {"\u0391\u02b0\u03a3", "\u03b1\u02b0\u03c2"},                    // a modifier letter
        {"\u00aa\u03a3", "\u00aa\u03c2"},                                // ª counts as a cased letter
        {"\u2160\u03a3", "\u2170\u03c2"},                                // so does a Roman numeral
        {"\u0391\u03a3\u2160", "\u03b1\u03c3\u2170"},                    // ... also after the sigma
        {"\u0130STANBUL", "i\u0307stanbul"},                             // İ becomes i and a combining dot
        {"\u00c4\u00d6\u00dc Web-01", "\u00e4\u00f6\u00fc web-01"},
        {"A\xff\u03a3", "a\xff\u03c3"},                                  // a byte that is not UTF-8 is kept and has no case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vorna::util::lowercase(c.in), c.lowered) << c.in;
        EXPECT_EQ(vorna::vornavdi::lower_key(c.in), c.lowered) << c.in;
    }
}
