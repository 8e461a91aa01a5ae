/*
 * Checks that both Base64 alphabets give back the encoded bytes, and that the decoders refuse
 * malformed or non-canonical text, though the URL-safe one takes padding or its absence.
 */
#include <gtest/gtest.h>

#include "util/base64.hpp"

using namespace vorna::util;

TEST(Base64, RoundTripsBothAlphabets) {
    // Lengths 0 to 6 cover each remainder modulo 3; the explicit 4 keeps the zero byte, which
    // would otherwise end the string.
    for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00\x01", 4)}) {
        EXPECT_EQ(base64_decode(base64_encode(s)), s);
        EXPECT_EQ(base64url_decode(base64url_encode(s)), s);
    }
    EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
}

TEST(Base64, RefusesNonCanonicalInput) {
    EXPECT_FALSE(base64_decode("Zm9vYg"));      // padding missing
    EXPECT_FALSE(base64_decode("Zm9vYh=="));    // leftover bits set
    EXPECT_FALSE(base64_decode("Zm9v Yg=="));   // stray character
    EXPECT_FALSE(base64_decode("Z==="));
    EXPECT_FALSE(base64url_decode("Zm9vYh"));   // leftover bits set
    EXPECT_FALSE(base64url_decode("Z"));
    EXPECT_FALSE(base64url_decode("Zm+v"));     // standard alphabet character
    EXPECT_EQ(base64url_decode("Zm9vYg=="), "foob");
    EXPECT_EQ(base64url_decode("Zm9vYg"), "foob");
}
