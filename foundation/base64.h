#pragma once

// Base64 (RFC 4648 alphabet) with this system's line breaking: CR LF after every 19th complete group
// of four characters (every 76 characters), so an input whose length is a multiple of 57 bytes ends in
// CR LF; a padded last group never gets a break. Decoding skips every character outside the
// alphabet (line breaks, blanks, "=") and never fails. Stateless; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orvex {

// Base64 of the text's UTF-8 bytes.
std::string Base64Encode(const std::string& text);
// The decoded bytes read as UTF-8 text (an invalid sequence reads as U+FFFD).
std::string Base64Decode(const std::string& text);
// Base64 of the file's bytes; a file that cannot be read raises std::system_error.
std::string Base64EncodeFile(const std::string& fileName);
// Creates or empties the file and writes the decoded bytes; failure raises std::system_error.
void Base64DecodeToFile(const std::string& text, const std::string& fileName);

// The byte-level forms under the four above.
std::string Base64EncodeBytes(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> Base64DecodeBytes(const std::string& text);

}  // namespace orvex
