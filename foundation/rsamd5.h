#pragma once

// MD5 digests (RFC 1321) as 32 lowercase hexadecimal digits. Stateless; any thread.

#include <string>

namespace orvex {

// MD5 of the text's UTF-8 bytes.
std::string MD5String(const std::string& text);
// MD5 of the file's bytes; a file that cannot be read raises std::system_error.
std::string MD5File(const std::string& fileName);

}  // namespace orvex
