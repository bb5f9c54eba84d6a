#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumidock {

// UTF-8 helpers. Invalid sequences are never passed through silently: callers
// choose between rejecting (is_valid_utf8) and replacing (to_valid_utf8).
bool is_valid_utf8(std::string_view text);
// Replaces every invalid sequence by U+FFFD, as the maximal-subpart rule says.
std::string to_valid_utf8(std::string_view bytes);
// Decodes valid UTF-8 into code points; std::nullopt for invalid input.
std::optional<std::u32string> decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view code_points);
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// Trims Unicode White_Space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Base64url without padding (hashes, fingerprints, tokens, pairing payload).
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Accepts only the unpadded URL-safe alphabet with a valid length.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// Standard base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

}  // namespace lumidock
