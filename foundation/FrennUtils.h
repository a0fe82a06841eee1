#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/FrennIniFile.h"  // OpenIniFile

// Small free routines for text, paths, files, URL text and generated passwords.
// Every routine may run on any thread at the same time.
namespace orvex {

// printf-style text; the whole result, however long.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Removes blanks and control characters (every byte of code 32 and below) at both ends.
std::string TrimText(const std::string& text);

// Removes every control character (codes below 32, and 127), so the text stays on one line.
std::string StripControlChars(const std::string& text);

// Whether the texts are equal when the ASCII letters are compared without regard to case.
bool SameText(const std::string& a, const std::string& b);

// The text with the ASCII letters A-Z made lower-case; every other byte stays.
std::string AsciiLower(std::string text);

// Decodes the UTF-8 character at text[i] (i < size) and moves i past it. A byte that does not begin a
// well-formed sequence (a stray continuation byte, an overlong form, a surrogate, a value above
// U+10FFFF, a sequence cut short) reads as U+FFFD and is passed over alone.
std::uint32_t NextCodePoint(const char* text, std::size_t size, std::size_t& i);

// Appends two lower-case hexadecimal digits for each of the count bytes.
void AppendHexLower(std::string& out, const std::uint8_t* bytes, std::size_t count);

// Trims blanks and control characters at both ends, turns every "\" into "/", and with addTrailing
// appends "/" unless the path already ends in one. An empty (or all-blank) path stays empty.
std::string NormalizePath(const std::string& path, bool addTrailing);

// Everything up to and including the last "/" of the path; empty when there is none.
std::string FolderPart(const std::string& path);

// A name from outside that may be joined to a folder: not empty, not "." or "..", and without a slash,
// a backslash or a control character.
bool IsPlainFileName(const std::string& name);

// Folder of the running executable, ending in "/": the folder of the invocation name when that is an
// absolute path, else the folder of the link /proc/self/exe. Empty when neither can be found.
std::string GetAppPath();

// Copies source to target through one 2048-byte buffer; the target is created (or truncated) with the
// default permissions and gets the source's modification time. False when the names are equal, when
// either file cannot be opened, or when the copy stops early (a partly written target stays).
bool CopyFile(const std::string& source, const std::string& target);

// Percent-encodes the UTF-8 bytes of text. Plain form: letters, digits and !$'()*-.@_ stay, a blank
// becomes "+". Strict form: additionally "+" → %20, "!" → %21, "#" → %23, "$" → %24.
std::string URLEncode(const std::string& text, bool strict);

std::string IfThen(bool condition, const std::string& whenTrue, const std::string& whenFalse);

// Deletes everything in the folder (recursively; symbolic links are deleted, never followed) and, with
// deleteSelf, the folder itself. Failures are ignored; what cannot be deleted stays.
void DeleteDirectory(const std::string& path, bool deleteSelf);

// A new random GUID: 32 upper-case hexadecimal digits, or with braced the 38-character form
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}. Used for generated passwords, so it comes from the random
// generator of libuuid.so.1 (loaded on first use) or, when that library is missing, from getrandom().
std::string NewGUIDString(bool braced);

// Reads a UTF-8 text file (a leading byte-order mark is skipped; lines end at CR, LF or CR LF) and
// returns it with every line followed by "\n". Throws std::runtime_error when the file cannot be opened.
std::string ReadTextFile(const std::string& fileName);

// Replaces the content of lines by the lines of the UTF-8 file (same rules as ReadTextFile).
// Throws std::runtime_error when the file cannot be opened.
void LoadStringsFromFile(const std::string& fileName, std::vector<std::string>& lines);

namespace detail {
// The GUID text of 16 UUID bytes: groups of bytes 3-0, 5-4, 7-6, 8-9, 10-15.
std::string GUIDToString(const std::array<uint8_t, 16>& bytes, bool braced);
// GetAppPath's rule for a given invocation name.
std::string AppPathFromArg0(const std::string& arg0);
}  // namespace detail

// Raises this process's soft limit of open descriptors to its hard limit (as far as the system allows
// for an unlimited one); answers the soft limit afterwards.
std::uint64_t RaiseOpenFileLimit();

}  // namespace orvex
