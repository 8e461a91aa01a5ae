// Base64: the standard alphabet with canonical padding, and the URL-safe one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna::util {

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);  // no padding
// Standard alphabet; padding required and canonical; leftover bits must be zero.
std::optional<std::string> base64_decode(std::string_view text);
// Standard alphabet, forgiving: "=" padding optional and the bits after the last
// whole byte ignored. Fails only on a foreign character or a last group of one.
std::optional<std::string> base64_decode_loose(std::string_view text);
// URL-safe alphabet; "=" padding optional; leftover bits must be zero.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace vorna::util
