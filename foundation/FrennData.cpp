/*
 * Keeps a JSON document as a tree of shared TJsonValue nodes and lets TFrennData wrappers read and
 * write it by dotted member paths and array indexes. Text enters through a repair pass and
 * nlohmann's SAX parser driving TJsonBuilder, or through the small XML reader, and leaves through
 * AppendJson or the one-way XML writer. A wrapper's FSO points into the same tree as its parent's,
 * so a setter on a child shows up in the parent. When a child replaces its node outright (Assign,
 * MakeArray, a load), StoreIntoParent hangs the new node back at the child's path. Wrappers for
 * named children and array elements are owned and cached by their parent and are destroyed with
 * it, on Clear or on Delete.
 */
#include "foundation/FrennData.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>
#include <system_error>

#include "foundation/FrennUtils.h"

namespace orvex {

// ---- The value layer ----

enum class TJsonKind { jkNull, jkBoolean, jkInteger, jkFloat, jkString, jkObject, jkArray };

// A node of any kind; only the field matching Kind carries meaning, and the others keep their
// defaults. Nodes are shared through PJsonValue, so one node can sit in a parent's tree and in a
// wrapper's FSO at once.
struct TJsonValue {
  explicit TJsonValue(TJsonKind kind) : Kind(kind) {}
  TJsonKind Kind;
  bool Bool = false;
  std::int64_t Int = 0;
  double Float = 0.0;
  std::string Str;
  // Ordered by name, so JSON and XML output list members sorted by their bytes, not in the order
  // they were set.
  std::map<std::string, PJsonValue> Members;  // never holds a null pointer
  std::vector<PJsonValue> Elements;           // never holds a null pointer
};

namespace {

PJsonValue NewValue(TJsonKind kind) { return std::make_shared<TJsonValue>(kind); }

PJsonValue NewString(std::string s) {
  auto v = NewValue(TJsonKind::jkString);
  v->Str = std::move(s);
  return v;
}

PJsonValue NewInt(std::int64_t i) {
  auto v = NewValue(TJsonKind::jkInteger);
  v->Int = i;
  return v;
}

PJsonValue NewFloat(double d) {
  auto v = NewValue(TJsonKind::jkFloat);
  v->Float = d;
  return v;
}

PJsonValue NewBool(bool b) {
  auto v = NewValue(TJsonKind::jkBoolean);
  v->Bool = b;
  return v;
}

// Copies the whole subtree, so the result shares no node with src; src must not be null, which
// member and element pointers never are.
PJsonValue DeepCopy(const PJsonValue& src) {
  auto v = std::make_shared<TJsonValue>(src->Kind);
  v->Bool = src->Bool;
  v->Int = src->Int;
  v->Float = src->Float;
  v->Str = src->Str;
  for (const auto& [name, member] : src->Members) v->Members.emplace(name, DeepCopy(member));
  v->Elements.reserve(src->Elements.size());
  for (const auto& element : src->Elements) v->Elements.push_back(DeepCopy(element));
  return v;
}

bool IsKind(const PJsonValue& v, TJsonKind kind) { return v && v->Kind == kind; }

// Always yields at least one part: "a.b" gives {"a", "b"}, "a..b" gives {"a", "", "b"} and ""
// gives {""}, which StorePath's use of back() relies on.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Encodes a code point of at most U+10FFFF as one to four UTF-8 bytes, e.g. U+00E9 as C3 A9; the
// caller keeps cp in range.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---- Text output ----

// 15 significant digits, trailing zeros dropped, exponent form outside 1e-4 <= |x| < 1e15.
std::string FormatFloat(double d) {
  // JSON has no infinity or NaN, so such a value is written as null. Whole doubles lose their
  // point: 2.0 prints as "2" and parses back as an integer.
  if (!std::isfinite(d)) return "null";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 15);
  return std::string(buf, res.ptr);
}

void AppendUnitEscape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

// escape: control characters by name or \u, everything from code 128 up as \u escapes of its UTF-16
// units. Otherwise only the double quote, the backslash and the character 0 are escaped.
void AppendQuoted(std::string& out, const std::string& s, bool escape) {
  out.push_back('"');
  if (!escape) {
    for (const char c : s) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\0') {
        out += "\\u0000";
      } else {
        out.push_back(c);
      }
    }
    out.push_back('"');
    return;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint32_t cp = NextCodePoint(s.data(), s.size(), i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Code points from U+0080 to U+FFFF become one escape; 0x7F and other ASCII above 0x1F
        // stay as they are.
        if (cp < 0x20 || (cp >= 0x80 && cp < 0x10000)) {
          AppendUnitEscape(out, cp);
        } else if (cp >= 0x10000) {
          AppendUnitEscape(out, 0xD800 + ((cp - 0x10000) >> 10));
          AppendUnitEscape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
          out.push_back(static_cast<char>(cp));
        }
    }
  }
  out.push_back('"');
}

void AppendIndent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// A null pointer prints as null, like a null node. With indent, each member or element starts on a
// new line two blanks per level deeper, and the closing bracket returns to the level's own indent;
// empty containers stay on one line as {} and [].
void AppendJson(std::string& out, const PJsonValue& v, bool escape, bool indent, int level) {
  if (!v) {
    out += "null";
    return;
  }
  switch (v->Kind) {
    case TJsonKind::jkNull:
      out += "null";
      break;
    case TJsonKind::jkBoolean:
      out += v->Bool ? "true" : "false";
      break;
    case TJsonKind::jkInteger:
      out += std::to_string(v->Int);
      break;
    case TJsonKind::jkFloat:
      out += FormatFloat(v->Float);
      break;
    case TJsonKind::jkString:
      AppendQuoted(out, v->Str, escape);
      break;
    case TJsonKind::jkObject: {
      if (v->Members.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : v->Members) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) AppendIndent(out, level + 1);
        AppendQuoted(out, name, escape);
        out += indent ? ": " : ":";
        AppendJson(out, member, escape, indent, level + 1);
      }
      if (indent) AppendIndent(out, level);
      out.push_back('}');
      break;
    }
    case TJsonKind::jkArray: {
      if (v->Elements.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : v->Elements) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) AppendIndent(out, level + 1);
        AppendJson(out, element, escape, indent, level + 1);
      }
      if (indent) AppendIndent(out, level);
      out.push_back(']');
      break;
    }
  }
}

std::string ToJson(const PJsonValue& v, bool escape, bool indent) {
  std::string out;
  AppendJson(out, v, escape, indent, 0);
  return out;
}

// ---- Conversions between kinds ----

std::int64_t ParseInt(const std::string& s) {
  // Accepts an optional leading plus and then only a complete decimal integer that fits: "+42"
  // gives 42, while "", " 42", "4.2", "42x" and anything outside the int64 range give 0.
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (first != last && *first == '+') ++first;
  std::int64_t value = 0;
  const auto res = std::from_chars(first, last, value);
  return (res.ec == std::errc() && res.ptr == last && first != last) ? value : 0;
}

// Same rules for doubles: "1.5e3" gives 1500, while trailing text, an out-of-range "1e999" and a
// parsed "inf" or "nan" give 0.0.
double ParseFloat(const std::string& s) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (first != last && *first == '+') ++first;
  double value = 0.0;
  const auto res = std::from_chars(first, last, value, std::chars_format::general);
  return (res.ec == std::errc() && res.ptr == last && std::isfinite(value)) ? value : 0.0;
}

// A missing value gives an empty text but a null node gives "null"; objects and arrays come out as
// compact JSON without escaping.
std::string ValueToString(const PJsonValue& v) {
  if (!v) return std::string();
  switch (v->Kind) {
    case TJsonKind::jkNull:
      return "null";
    case TJsonKind::jkBoolean:
      return v->Bool ? "true" : "false";
    case TJsonKind::jkInteger:
      return std::to_string(v->Int);
    case TJsonKind::jkFloat:
      return FormatFloat(v->Float);
    case TJsonKind::jkString:
      return v->Str;
    case TJsonKind::jkObject:
    case TJsonKind::jkArray:
      return ToJson(v, false, false);
  }
  return std::string();
}

// Floats are rounded, 2.5 to 2 and 3.5 to 4; a string must hold a whole integer, so "3.7" gives 0;
// null, objects and arrays give 0.
std::int64_t ValueToInt(const PJsonValue& v) {
  if (!v) return 0;
  switch (v->Kind) {
    case TJsonKind::jkBoolean:
      return v->Bool ? 1 : 0;
    case TJsonKind::jkInteger:
      return v->Int;
    case TJsonKind::jkFloat:
      return RoundToInt64(v->Float);
    case TJsonKind::jkString:
      return ParseInt(v->Str);
    default:
      return 0;
  }
}

// Any non-empty string is true, "false" and "0" included; objects and arrays are true even when
// empty.
bool ValueToBool(const PJsonValue& v) {
  if (!v) return false;
  switch (v->Kind) {
    case TJsonKind::jkNull:
      return false;
    case TJsonKind::jkBoolean:
      return v->Bool;
    case TJsonKind::jkInteger:
      return v->Int != 0;
    case TJsonKind::jkFloat:
      return v->Float != 0.0;
    case TJsonKind::jkString:
      return !v->Str.empty();
    default:
      return true;
  }
}

double ValueToFloat(const PJsonValue& v) {
  if (!v) return 0.0;
  switch (v->Kind) {
    case TJsonKind::jkBoolean:
      return v->Bool ? 1.0 : 0.0;
    case TJsonKind::jkInteger:
      return static_cast<double>(v->Int);
    case TJsonKind::jkFloat:
      return v->Float;
    case TJsonKind::jkString:
      return ParseFloat(v->Str);
    default:
      return 0.0;
  }
}

// ---- Parsing: nlohmann's grammar drives a builder of our values, with a cap on nesting ----

class TJsonBuilder {
 public:
  using TJson = nlohmann::json;

  // The value completed at the outer level; a container becomes Root when it opens, before its
  // contents arrive.
  PJsonValue Root;

  // The lower-case members are the callbacks sax_parse calls; any of them returning false stops
  // the parse, and sax_parse then returns false.
  bool null() { return Put(NewValue(TJsonKind::jkNull)); }
  bool boolean(bool b) { return Put(NewBool(b)); }
  bool number_integer(TJson::number_integer_t i) { return Put(NewInt(i)); }
  // Integers above the int64 range are kept as doubles, so 18446744073709551615 becomes a float
  // near 1.8446744073709552e19 and loses its last digits.
  bool number_unsigned(TJson::number_unsigned_t u) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Put(NewInt(static_cast<std::int64_t>(u)));
    }
    return Put(NewFloat(static_cast<double>(u)));
  }
  bool number_float(TJson::number_float_t d, const TJson::string_t&) { return Put(NewFloat(d)); }
  bool string(TJson::string_t& s) { return Put(NewString(std::move(s))); }
  // Binary values have no kind here, so meeting one ends the parse.
  bool binary(TJson::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(TJsonKind::jkObject); }
  bool key(TJson::string_t& k) {
    FKey = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(TJsonKind::jkArray); }
  bool end_array() { return Close(); }
  // A syntax error ends the parse without an exception, and ParseJson returns null.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Attaches v to the open container on top of FStack, under the last key for an object, or makes
  // it the root when no container is open.
  bool Put(PJsonValue v) {
    if (FStack.empty()) {
      Root = std::move(v);
    } else if (FStack.back()->Kind == TJsonKind::jkObject) {
      FStack.back()->Members[FKey] = std::move(v);  // a repeated name: the last value wins
    } else {
      FStack.back()->Elements.push_back(std::move(v));
    }
    return true;
  }
  // A container nested kMaxDepth deep is refused, which ends the parse. The new container is
  // attached to its parent before it is pushed, so its own members land inside it.
  bool Open(TJsonKind kind) {
    if (FStack.size() >= static_cast<std::size_t>(TFrennData::kMaxDepth)) return false;
    auto v = NewValue(kind);
    Put(v);
    FStack.push_back(std::move(v));
    return true;
  }
  bool Close() {
    FStack.pop_back();
    return true;
  }

  // The open containers, outermost first.
  std::vector<PJsonValue> FStack;
  // Name from the last key callback; the next value inside an object is stored under it.
  std::string FKey;
};

// Length of the well-formed UTF-8 sequence at text[pos], or 0 when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8SequenceLength(const std::string& text, size_t pos) {
  // Reads the byte i places after pos as unsigned.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t need;
  // Narrowing the second byte's range rejects the remaining bad forms: after E0 it must be at
  // least A0 (no overlong form), after ED at most 9F (no surrogate), after F0 at least 90 and
  // after F4 at most 8F (nothing above U+10FFFF). C0, C1 and F5 upward never lead.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not well-formed.
  if (pos + need > text.size()) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < need; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
  }
  return need;
}

// The text as the parser can take it without losing the document for one bad field: every byte that
// is not part of well-formed UTF-8 becomes U+FFFD, and a number beyond the range of a double becomes
// the largest double of its sign. Returns false (out untouched) when nothing needed a change.
bool RepairJsonText(const std::string& text, std::string& out) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  bool changed = false;
  bool inString = false;
  size_t copied = 0;  // text[0 .. copied) is in out already
  // Copies the untouched run since the last change, appends the replacement and moves copied past
  // the bytes it replaces; out is only built once a first change is found.
  auto replace = [&](size_t from, size_t to, const std::string& with) {
    if (!changed) out.reserve(text.size() + 16);
    changed = true;
    out.append(text, copied, from - copied);
    out += with;
    copied = to;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // Each bad byte is replaced on its own, so two stray bytes give two replacement characters.
      const size_t len = Utf8SequenceLength(text, pos);
      if (len == 0) {
        replace(pos, pos + 1, kReplacement);
        ++pos;
      } else {
        pos += len;
      }
      continue;
    }
    // Inside a string only the closing quote matters; an escaped ASCII character is skipped with
    // its backslash, so \" does not end the string. A backslash before a non-ASCII byte skips only
    // itself, so the next pass still checks that byte as UTF-8.
    if (inString) {
      if (c == '\\' && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) < 0x80) {
        pos += 2;
        continue;
      }
      if (c == '"') inString = false;
      ++pos;
      continue;
    }
    if (c == '"') {
      inString = true;
      ++pos;
      continue;
    }
    // Numbers are examined only outside strings. The token runs over digits, dots, signs and e/E,
    // so "-12.5e+3" is one token.
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = pos + 1;
      bool exponent = false;
      for (; end < text.size(); ++end) {
        const char d = text[end];
        if (d == 'e' || d == 'E') {
          exponent = true;
        } else if (!(d >= '0' && d <= '9') && d != '.' && d != '+' && d != '-') {
          break;
        }
      }
      // Only a long token or one with an exponent can overflow a double.
      if (exponent || end - pos > 300) {
        const std::string token = text.substr(pos, end - pos);
        char* tail = nullptr;
        const double value = std::strtod(token.c_str(), &tail);
        // Only a token that strtod reads in full and finds infinite is replaced: "1e999" becomes
        // the largest double and "-1e999" its negative, while "1e-999", which is not infinite, is
        // left alone.
        if (tail == token.c_str() + token.size() && std::isinf(value))
          replace(pos, end, value < 0 ? "-1.7976931348623157e308" : "1.7976931348623157e308");
      }
      pos = end;
      continue;
    }
    ++pos;
  }
  // The rest after the last change completes the copy.
  if (changed) out.append(text, copied, std::string::npos);
  return changed;
}

// The first complete JSON value of the text (text after it is ignored), or null when there is none.
PJsonValue ParseJson(const std::string& text) {
  try {
    TJsonBuilder builder;
    std::string repaired;
    // The repaired copy is parsed only when the repair pass changed something; otherwise the text
    // is parsed as given.
    const bool ok = nlohmann::json::sax_parse(RepairJsonText(text, repaired) ? repaired : text, &builder,
                                              nlohmann::json::input_format_t::json, false);
    // A syntax error, a binary value or nesting past kMaxDepth all end here as null.
    return ok ? builder.Root : nullptr;
  } catch (const std::exception&) {
    // Any exception while parsing, memory exhaustion included, reaches the caller as this one
    // runtime_error.
    throw std::runtime_error("Failed to parse JSON data.");
  }
}

// ---- XML ----

std::string ValueToXml(const PJsonValue& v, const std::string& itemTag) {
  // Writes each scalar member as <name>text</name>, and each object or array member through a
  // recursive call that uses its name as the item tag. An array writes only its object elements,
  // each wrapped in the item tag with no enclosing element, so {"a":[{"x":1},{"x":2}]} gives
  // <a><x>1</x></a><a><x>2</x></a>; scalar elements are left out.
  std::string out;
  if (IsKind(v, TJsonKind::jkObject)) {
    for (const auto& [name, member] : v->Members) {
      if (member->Kind == TJsonKind::jkObject || member->Kind == TJsonKind::jkArray) {
        out += ValueToXml(member, name);
      } else {
        std::string text = ValueToString(member);
        // A text holding a colon goes into a CDATA section, e.g. 12:30 as <![CDATA[12:30]]>.
        if (text.find(':') != std::string::npos) text = "<![CDATA[" + text + "]]>";
        out += "<" + name + ">" + text + "</" + name + ">";
      }
    }
  } else if (IsKind(v, TJsonKind::jkArray)) {
    for (const auto& element : v->Elements) {
      if (element->Kind == TJsonKind::jkObject) {
        out += "<" + itemTag + ">" + ValueToXml(element, "") + "</" + itemTag + ">";
      }
    }
  }
  return out;
}

// A small XML reader: the root element's content becomes the value. An element with only text is a
// string; one with attributes or child elements is an object whose members are the attributes and the
// children (a repeated child name collects its values in an array; text beside children is "#text").
class TXmlReader {
 public:
  // Keeps a reference to the text, which must outlive the reader.
  explicit TXmlReader(const std::string& text) : FText(text) {}

  // Returns the root element's value without its name; after the trailing blanks, comments and
  // instructions are skipped, whatever is left is not checked.
  PJsonValue Read() {
    SkipMisc();
    if (!Peek('<')) Fail();
    PJsonValue root = ReadElement(0).second;
    SkipMisc();
    return root;
  }

 private:
  // Every malformed input throws from here, and the loaders turn it into their own message.
  [[noreturn]] static void Fail() { throw std::runtime_error("bad XML"); }

  bool AtEnd() const { return FPos >= FText.size(); }
  bool Peek(char c) const { return !AtEnd() && FText[FPos] == c; }
  bool StartsWith(const char* s) const {
    return FText.compare(FPos, std::char_traits<char>::length(s), s) == 0;
  }
  // Treats every byte up to 32 as blank, control characters included.
  void SkipSpace() {
    while (!AtEnd() && static_cast<unsigned char>(FText[FPos]) <= 32) ++FPos;
  }
  // Moves past the next occurrence of end and fails when there is none.
  void SkipPast(const char* end) {
    const std::size_t at = FText.find(end, FPos);
    if (at == std::string::npos) Fail();
    FPos = at + std::char_traits<char>::length(end);
  }
  // Blanks, the declaration, processing instructions, comments and the document type.
  void SkipMisc() {
    for (;;) {
      SkipSpace();
      if (StartsWith("<?")) {
        SkipPast("?>");
      } else if (StartsWith("<!--")) {
        SkipPast("-->");
      } else if (StartsWith("<!DOCTYPE")) {
        // A document type is skipped to its first '>'.
        SkipPast(">");
      } else {
        return;
      }
    }
  }

  // A name runs until a blank, '/', '>', '=' or '<'; an empty name fails.
  std::string ReadName() {
    const std::size_t start = FPos;
    while (!AtEnd()) {
      const char c = FText[FPos];
      if (static_cast<unsigned char>(c) <= 32 || c == '/' || c == '>' || c == '=' || c == '<') break;
      ++FPos;
    }
    if (FPos == start) Fail();
    return FText.substr(start, FPos - start);
  }

  // Called with FPos on the '&', and the ';' must follow within 12 bytes. "&#x41;" and "&#65;"
  // both append A; numeric references to 0, to a surrogate or beyond U+10FFFF fail, and so does
  // any named entity besides the five listed.
  void AppendEntity(std::string& out) {
    const std::size_t end = FText.find(';', FPos);
    if (end == std::string::npos || end - FPos > 12) Fail();
    const std::string name = FText.substr(FPos + 1, end - FPos - 1);
    FPos = end + 1;
    if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "amp") {
      out.push_back('&');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const char* first = name.data() + (hex ? 2 : 1);
      const char* last = name.data() + name.size();
      std::uint32_t cp = 0;
      const auto res = std::from_chars(first, last, cp, hex ? 16 : 10);
      if (res.ec != std::errc() || res.ptr != last || first == last || cp == 0 || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        Fail();
      }
      AppendUtf8(out, cp);
    } else {
      Fail();
    }
  }

  // The first value under a name is stored as is; a second turns the member into an array of both,
  // and later ones are appended. Element values are never arrays, so an array found here was
  // collected this way.
  static void AddMember(const PJsonValue& obj, const std::string& name, PJsonValue value) {
    auto it = obj->Members.find(name);
    if (it == obj->Members.end()) {
      obj->Members.emplace(name, std::move(value));
    } else if (it->second->Kind == TJsonKind::jkArray) {
      it->second->Elements.push_back(std::move(value));
    } else {
      auto list = NewValue(TJsonKind::jkArray);
      list->Elements.push_back(std::move(it->second));
      list->Elements.push_back(std::move(value));
      it->second = std::move(list);
    }
  }

  // FPos is on the '<', and nesting at kMaxDepth fails. An attribute and a child element with the
  // same name are collected into one array.
  std::pair<std::string, PJsonValue> ReadElement(int depth) {
    if (depth >= TFrennData::kMaxDepth) Fail();
    ++FPos;  // '<'
    const std::string name = ReadName();
    PJsonValue obj;  // created at the first attribute or child
    auto object = [&obj]() {
      if (!obj) obj = NewValue(TJsonKind::jkObject);
      return obj;
    };
    for (;;) {
      SkipSpace();
      if (AtEnd()) Fail();
      if (StartsWith("/>")) {
        FPos += 2;
        // A self-closing element is an empty string unless it had attributes.
        return {name, obj ? obj : NewString(std::string())};
      }
      if (Peek('>')) {
        ++FPos;
        break;
      }
      const std::string attr = ReadName();
      SkipSpace();
      if (!Peek('=')) Fail();
      ++FPos;
      SkipSpace();
      // Attribute values take either quote; '<' inside is refused, and entities are decoded.
      if (AtEnd() || (FText[FPos] != '"' && FText[FPos] != '\'')) Fail();
      const char quote = FText[FPos++];
      std::string value;
      while (!Peek(quote)) {
        if (AtEnd() || Peek('<')) Fail();
        if (Peek('&')) {
          AppendEntity(value);
        } else {
          value.push_back(FText[FPos++]);
        }
      }
      ++FPos;
      AddMember(object(), attr, NewString(std::move(value)));
    }
    std::string text;
    for (;;) {
      if (AtEnd()) Fail();
      // The closing tag must repeat the name; blanks may come before its '>'.
      if (StartsWith("</")) {
        FPos += 2;
        if (ReadName() != name) Fail();
        SkipSpace();
        if (!Peek('>')) Fail();
        ++FPos;
        break;
      }
      if (StartsWith("<![CDATA[")) {
        // CDATA text is taken as it stands: it starts after the nine bytes of <![CDATA[ and ends
        // where the ]]> that SkipPast moved over begins.
        const std::size_t start = FPos + 9;
        SkipPast("]]>");
        text += FText.substr(start, FPos - 3 - start);
      } else if (StartsWith("<!--")) {
        SkipPast("-->");
      } else if (StartsWith("<?")) {
        SkipPast("?>");
      } else if (Peek('<')) {
        auto [childName, childValue] = ReadElement(depth + 1);
        AddMember(object(), childName, std::move(childValue));
      } else if (Peek('&')) {
        AppendEntity(text);
      } else {
        text.push_back(FText[FPos++]);
      }
    }
    // An element without attributes or children is its text, blanks kept. Otherwise all its text
    // runs, joined, become "#text" unless they are only blanks, so <p id="1">hi<b>x</b></p> gives
    // {"id":"1","b":"x","#text":"hi"}.
    if (!obj) return {name, NewString(std::move(text))};
    if (!TrimText(text).empty()) AddMember(obj, "#text", NewString(std::move(text)));
    return {name, obj};
  }

  const std::string& FText;
  std::size_t FPos = 0;
};

// Reads the whole file as bytes, reports open and read failures with errno, and drops a leading
// UTF-8 byte order mark.
std::string ReadFileBytes(const std::string& filename) {
  std::ifstream file(filename, std::ios::binary);
  if (!file)
    throw std::system_error(errno, std::generic_category(), "Unable to open file \"" + filename + "\"");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad())
    throw std::system_error(errno, std::generic_category(), "Unable to read file \"" + filename + "\"");
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return text;
}

}  // namespace

// ---- TFrennData ----

std::int64_t RoundToInt64(double d) {
  // NaN gives 0; 2.5 rounds to 2 and -0.5 to 0, while 1e19 clamps to the int64 maximum and -1e19
  // to the minimum.
  if (std::isnan(d)) return 0;
  const double r = std::nearbyint(d);  // the default rounding mode: nearest, ties to even
  // 2^63 is the first double above the range; every double below it converts exactly.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

TFrennData::TFrennData(TFrennData* parent) : FParent(parent) {}

TFrennData::TFrennData(const std::string& json, TFrennData* parent) : FParent(parent) { SetAsJSON(json); }

// Destroys the cached wrappers; the shared value tree stays alive wherever else it is held.
TFrennData::~TFrennData() { DestroyChildren(); }

// Drops the element wrappers from the back, then the name index, then the named wrappers from the
// back. Any pointer handed out by GetObjectValue, Add or GetItem is invalid afterwards.
void TFrennData::DestroyChildren() {
  while (!FElements.empty()) FElements.pop_back();
  FIndex.clear();
  while (!FList.empty()) FList.pop_back();
}

// A node without a value gets an empty object so the path getters and setters have something to
// work on; a node that already holds another kind keeps it.
void TFrennData::EnsureValue() {
  if (!FSO) FSO = NewValue(TJsonKind::jkObject);
}

bool TFrennData::HoldsArray() const { return IsKind(FSO, TJsonKind::jkArray); }

bool TFrennData::HoldsObject() const { return IsKind(FSO, TJsonKind::jkObject); }

// Only a named child with a parent writes back; element wrappers and parentless nodes keep a
// replaced value to themselves. This is needed whenever FSO points to a new node that the parent's
// tree does not yet hold.
void TFrennData::StoreIntoParent() {
  if (!FName.empty() && FParent != nullptr && FSO) FParent->StorePath(FName, FSO);
}

// Throws away this node's content and wrappers and puts an empty array in its place.
void TFrennData::MakeArray() {
  DestroyChildren();
  FSO = NewValue(TJsonKind::jkArray);
  FIsArray = true;
  StoreIntoParent();
}

void TFrennData::DropValueAndTake(PJsonValue value) {
  FSO = std::move(value);
  FIsArray = IsKind(FSO, TJsonKind::jkArray);
  StoreIntoParent();
}

// The cache is keyed by the ASCII lower-case name, so "Items" and "items" share one wrapper, while
// FindPath matches names exactly.
TFrennData* TFrennData::FindCached(const std::string& key) const {
  const auto it = FIndex.find(AsciiLower(key));
  return it == FIndex.end() ? nullptr : it->second;
}

// Walks the dotted parts through objects only; a missing member, or a step into a non-object (an
// array included), gives null. An empty name is the single part "", so it looks up a member named
// "".
PJsonValue TFrennData::FindPath(const std::string& name) {
  PJsonValue cur = FSO;
  for (const std::string& part : SplitPath(name)) {
    if (!IsKind(cur, TJsonKind::jkObject)) return nullptr;
    const auto it = cur->Members.find(part);
    if (it == cur->Members.end()) return nullptr;
    cur = it->second;
  }
  return cur;
}

// Does nothing unless this node holds an object. Missing or non-object steps on the way are
// replaced by empty objects, so with {"a":5}, storing at "a.b" gives {"a":{"b":...}} and the 5 is
// lost.
void TFrennData::StorePath(const std::string& name, PJsonValue value) {
  if (!HoldsObject()) return;
  const std::vector<std::string> parts = SplitPath(name);
  TJsonValue* cur = FSO.get();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    PJsonValue& next = cur->Members[parts[i]];
    if (!IsKind(next, TJsonKind::jkObject)) next = NewValue(TJsonKind::jkObject);
    cur = next.get();
  }
  cur->Members[parts.back()] = std::move(value);
}

// The copy is a parentless node with its own deep copy of the value.
std::unique_ptr<TFrennData> TFrennData::Clone() const {
  auto node = std::make_unique<TFrennData>();
  node->Assign(*this);
  return node;
}

void TFrennData::Assign(const TFrennData& obj) {
  // Copy first: obj may be this node or one of the children that Clear destroys.
  PJsonValue copy = obj.FSO ? DeepCopy(obj.FSO) : nullptr;
  const bool isArray = obj.FIsArray;
  Clear();
  FSO = std::move(copy);
  FIsArray = isArray;
  // The child now holds a node its parent's tree lacks, so that node is hung back at the child's
  // path.
  StoreIntoParent();
}

// Empties the value in place and keeps its kind, so a parent sharing the node sees it emptied too:
// an object becomes {}, a string "". Wrappers are destroyed as in DestroyChildren.
void TFrennData::Clear() {
  DestroyChildren();
  if (!FSO) return;
  FSO->Members.clear();
  FSO->Elements.clear();
  FSO->Str.clear();
  FSO->Int = 0;
  FSO->Float = 0.0;
  FSO->Bool = false;
}

// Objects and scalars count 0; only an array reports its length.
int TFrennData::Count() const { return HoldsArray() ? static_cast<int>(FSO->Elements.size()) : 0; }

int TFrennData::ObjectCount() const { return HoldsObject() ? static_cast<int>(FSO->Members.size()) : 0; }

// True for no value, a null, or an object without members; an empty array and an empty string are
// not empty.
bool TFrennData::Empty() const {
  return !FSO || FSO->Kind == TJsonKind::jkNull || (FSO->Kind == TJsonKind::jkObject && FSO->Members.empty());
}

std::string TFrennData::AsJSON() {
  EnsureValue();
  return ToJson(FSO, true, false);
}

// Resets before parsing, so text without a JSON value leaves the node with no value, and the next
// access makes it {}. A parse exception propagates with the old content already cleared, in a
// parent sharing the node too.
void TFrennData::SetAsJSON(const std::string& json) {
  Clear();
  FSO.reset();
  FIsArray = false;
  PJsonValue value = ParseJson(json);
  if (value) DropValueAndTake(std::move(value));
}

// Returns a new parentless array of the member names as strings, in sorted order; a node that is
// not an object gives an empty array.
std::unique_ptr<TFrennData> TFrennData::Fields() const {
  auto node = std::make_unique<TFrennData>();
  node->FSO = NewValue(TJsonKind::jkArray);
  node->FIsArray = true;
  if (HoldsObject()) {
    for (const auto& member : FSO->Members) node->FSO->Elements.push_back(NewString(member.first));
  }
  return node;
}

// An empty or blank name returns this node. Otherwise the wrapper for the name is found or created
// in the cache and bound, on each call, to the value at the path; when the path has no value, an
// empty object is created there. The wrapper is owned by this node.
TFrennData* TFrennData::GetObjectValue(const std::string& name) {
  const std::string key = TrimText(name);
  if (key.empty()) return this;
  TFrennData* node = FindCached(key);
  if (node == nullptr) {
    auto created = std::make_unique<TFrennData>(this);
    created->FName = key;
    node = created.get();
    FIndex.emplace(AsciiLower(key), node);
    FList.push_back(std::move(created));
  }
  EnsureValue();
  if (PJsonValue found = FindPath(key)) {
    // The value found may be of any kind; a wrapper bound to a string, for example, reads and
    // stores no members.
    node->FIsArray = found->Kind == TJsonKind::jkArray;
    node->FSO = std::move(found);
  } else {
    node->FSO = NewValue(TJsonKind::jkObject);
    node->FIsArray = false;
    StorePath(key, node->FSO);
  }
  return node;
}

// The child takes a deep copy of value, and Assign places it at name in this tree.
void TFrennData::SetObjectValue(const std::string& name, const TFrennData& value) {
  GetObjectValue(name)->Assign(value);
}

// Names are trimmed and may be dotted paths; a missing member reads as "", and in the numeric
// getters as 0, false or 0.0.
std::string TFrennData::GetStringValue(const std::string& name) {
  EnsureValue();
  return ValueToString(FindPath(TrimText(name)));
}

void TFrennData::SetStringValue(const std::string& name, const std::string& value) {
  EnsureValue();
  StorePath(TrimText(name), NewString(value));
}

std::int64_t TFrennData::GetInt64Value(const std::string& name) {
  EnsureValue();
  return ValueToInt(FindPath(TrimText(name)));
}

void TFrennData::SetInt64Value(const std::string& name, std::int64_t value) {
  EnsureValue();
  StorePath(TrimText(name), NewInt(value));
}

std::int32_t TFrennData::GetIntValue(const std::string& name) {
  // Keeps the low 32 bits: 4294967297 gives 1 and 2147483648 gives -2147483648.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(GetInt64Value(name)));
}

void TFrennData::SetIntValue(const std::string& name, std::int32_t value) { SetInt64Value(name, value); }

bool TFrennData::GetBoolValue(const std::string& name) {
  EnsureValue();
  return ValueToBool(FindPath(TrimText(name)));
}

void TFrennData::SetBoolValue(const std::string& name, bool value) {
  EnsureValue();
  StorePath(TrimText(name), NewBool(value));
}

double TFrennData::GetFloatValue(const std::string& name) {
  EnsureValue();
  return ValueToFloat(FindPath(TrimText(name)));
}

void TFrennData::SetFloatValue(const std::string& name, double value) {
  EnsureValue();
  StorePath(TrimText(name), NewFloat(value));
}

// Dates are stored and read as plain doubles.
double TFrennData::GetDateTimeValue(const std::string& name) { return GetFloatValue(name); }

void TFrennData::SetDateTimeValue(const std::string& name, double value) { SetFloatValue(name, value); }

// Any non-array content is discarded first, wrappers included. Add(true) only makes sure the node
// is an array and returns null; otherwise an empty object is appended and its wrapper, owned by
// this node, is returned.
TFrennData* TFrennData::Add(bool empty) {
  if (!HoldsArray()) MakeArray();
  if (empty) return nullptr;
  auto child = std::make_unique<TFrennData>(this);
  child->FSO = NewValue(TJsonKind::jkObject);
  auto& elements = FSO->Elements;
  elements.push_back(child->FSO);
  // Keep the cache in element order: earlier elements without a node get one first.
  while (FElements.size() + 1 < elements.size()) {
    auto node = std::make_unique<TFrennData>(this);
    node->FSO = elements[FElements.size()];
    node->FIsArray = node->FSO->Kind == TJsonKind::jkArray;
    FElements.push_back(std::move(node));
  }
  // FElements[i] wraps element i for each cached i: with three plain elements and no wrappers yet,
  // the loop made wrappers 0 to 2, and the new object becomes 3.
  FElements.push_back(std::move(child));
  return FElements.back().get();
}

// A non-array node or an index out of range gives null. Wrappers are created lazily, in order, up
// to index and, unlike those from Add, have no parent.
TFrennData* TFrennData::GetItem(int index) {
  if (!HoldsArray() || index < 0 || static_cast<std::size_t>(index) >= FSO->Elements.size()) return nullptr;
  const auto wanted = static_cast<std::size_t>(index);
  while (FElements.size() <= wanted) {
    auto node = std::make_unique<TFrennData>();
    node->FSO = FSO->Elements[FElements.size()];
    node->FIsArray = node->FSO->Kind == TJsonKind::jkArray;
    FElements.push_back(std::move(node));
  }
  return FElements[wanted].get();
}

// A non-array node becomes an array first and loses its content; no element wrapper is created
// here.
void TFrennData::AddElement(const std::string& value) {
  if (!HoldsArray()) MakeArray();
  FSO->Elements.push_back(NewString(value));
}

void TFrennData::AddElement(std::int32_t value) { AddElement(static_cast<std::int64_t>(value)); }

void TFrennData::AddElement(std::int64_t value) {
  if (!HoldsArray()) MakeArray();
  FSO->Elements.push_back(NewInt(value));
}

void TFrennData::AddElement(bool value) {
  if (!HoldsArray()) MakeArray();
  FSO->Elements.push_back(NewBool(value));
}

void TFrennData::AddElement(double value) {
  if (!HoldsArray()) MakeArray();
  FSO->Elements.push_back(NewFloat(value));
}

void TFrennData::AddElementAsDateTime(double value) { AddElement(value); }

// Null for a non-array node or an index out of range, which the element getters turn into "", 0,
// false or 0.0.
PJsonValue TFrennData::ElementAt(int index) const {
  if (!HoldsArray() || index < 0 || static_cast<std::size_t>(index) >= FSO->Elements.size()) return nullptr;
  return FSO->Elements[static_cast<std::size_t>(index)];
}

// Unlike AddElement this never converts: a non-array node or a negative index is ignored. An index
// past the end pads with nulls, so index 4 in a two-element array leaves nulls at 2 and 3.
void TFrennData::StoreElement(int index, PJsonValue value) {
  if (!HoldsArray() || index < 0) return;
  auto& elements = FSO->Elements;
  const auto at = static_cast<std::size_t>(index);
  while (elements.size() <= at) elements.push_back(NewValue(TJsonKind::jkNull));
  elements[at] = std::move(value);
}

std::string TFrennData::GetElement(int index) { return ValueToString(ElementAt(index)); }
void TFrennData::SetElement(int index, const std::string& value) { StoreElement(index, NewString(value)); }
std::int32_t TFrennData::GetIntElement(int index) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(ValueToInt(ElementAt(index))));
}
void TFrennData::SetElementAsInteger(int index, std::int32_t value) { StoreElement(index, NewInt(value)); }
std::int64_t TFrennData::GetInt64Element(int index) { return ValueToInt(ElementAt(index)); }
void TFrennData::SetElementAsInt64(int index, std::int64_t value) { StoreElement(index, NewInt(value)); }
// Reads the low byte of the 32-bit integer form, so 256 is false, true and 1 are true, and a
// string such as "yes" is false because it does not parse as an integer.
bool TFrennData::GetBoolElement(int index) { return (GetIntElement(index) & 0xFF) != 0; }
void TFrennData::SetElementAsBool(int index, bool value) { StoreElement(index, NewBool(value)); }
double TFrennData::GetFloatElement(int index) { return ValueToFloat(ElementAt(index)); }
void TFrennData::SetElementAsFloat(int index, double value) { StoreElement(index, NewFloat(value)); }
double TFrennData::GetDateTimeElement(int index) { return GetFloatElement(index); }
void TFrennData::SetElementAsDateTime(int index, double value) { SetElementAsFloat(index, value); }

// Removes the element and, when cached, its wrapper at the same position, so later wrappers keep
// matching their elements.
void TFrennData::Delete(int index) {
  if (!HoldsArray() || index < 0 || static_cast<std::size_t>(index) >= FSO->Elements.size()) return;
  const auto at = static_cast<std::size_t>(index);
  FSO->Elements.erase(FSO->Elements.begin() + static_cast<std::ptrdiff_t>(at));
  if (at < FElements.size()) FElements.erase(FElements.begin() + static_cast<std::ptrdiff_t>(at));
}

// The key is not trimmed here. Its dotted path is followed through objects to the holder of the
// last part, which loses that member; the cached wrapper for the key is dropped too, so its
// pointer becomes invalid.
void TFrennData::Delete(const std::string& key) {
  if (!FSO) return;
  TFrennData* node = FindCached(key);
  // Remove the member at the path.
  const std::vector<std::string> parts = SplitPath(key);
  PJsonValue cur = FSO;
  for (std::size_t i = 0; i + 1 < parts.size() && cur; ++i) {
    if (!IsKind(cur, TJsonKind::jkObject)) {
      cur = nullptr;
      break;
    }
    const auto it = cur->Members.find(parts[i]);
    cur = it == cur->Members.end() ? nullptr : it->second;
  }
  if (IsKind(cur, TJsonKind::jkObject)) cur->Members.erase(parts.back());
  if (node != nullptr) {
    FIndex.erase(AsciiLower(key));
    const auto it =
        std::find_if(FList.begin(), FList.end(), [node](const auto& p) { return p.get() == node; });
    if (it != FList.end()) FList.erase(it);
  }
}

// Compares the text form of each element ASCII case-insensitively, so "ABC" finds "abc" and "5"
// finds the integer 5; -1 when nothing matches or the node is not an array.
int TFrennData::IndexOf(const std::string& value) {
  const std::string wanted = AsciiLower(value);
  for (int i = 0; i < Count(); ++i) {
    if (AsciiLower(GetElement(i)) == wanted) return i;
  }
  return -1;
}

// Joins the text forms with commas, quoting any text that holds a comma or quote and doubling its
// quotes: ["a","b,c","d\"e"] gives a,"b,c","d""e". A single empty element prints as "" so it
// differs from an empty array, which gives nothing.
std::string TFrennData::ArrayAsCommaText() {
  const int count = Count();
  if (count == 1 && GetElement(0).empty()) return "\"\"";
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out.push_back(',');
    const std::string text = GetElement(i);
    if (text.find_first_of(",\"") == std::string::npos) {
      out += text;
      continue;
    }
    out.push_back('"');
    for (const char c : text) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

void TFrennData::SaveJSONToStream(std::ostream& stream, bool indent, bool escape) {
  EnsureValue();
  const std::string text = ToJson(FSO, escape, indent);
  if (escape) {
    stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  } else {
    std::string utf16;
    utf16.reserve(text.size() * 2);
    auto put = [&utf16](std::uint32_t unit) {
      utf16.push_back(static_cast<char>(unit & 0xFF));
      utf16.push_back(static_cast<char>(unit >> 8));
    };
    std::size_t i = 0;
    while (i < text.size()) {
      const std::uint32_t cp = NextCodePoint(text.data(), text.size(), i);
      if (cp >= 0x10000) {
        put(0xD800 + ((cp - 0x10000) >> 10));
        put(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        put(cp);
      }
    }
    stream.write(utf16.data(), static_cast<std::streamsize>(utf16.size()));
  }
  if (!stream) throw std::ios_base::failure("Unable to write JSON data");
}

void TFrennData::SaveJSONToFile(const std::string& filename, bool indent, bool escape) {
  // An existing file is truncated; a failure to open reports errno.
  std::ofstream file(filename, std::ios::binary | std::ios::trunc);
  if (!file)
    throw std::system_error(errno, std::generic_category(), "Unable to create file \"" + filename + "\"");
  SaveJSONToStream(file, indent, escape);
}

// Open and read failures arrive as system_error, not as a parse message.
void TFrennData::LoadJSONFromFile(const std::string& filename) { SetAsJSON(ReadFileBytes(filename)); }

// The encoding only labels the declaration, "utf-8" when blank; the bytes are not converted. The
// root name and member names are written as given, and a node without a value gives an empty root
// element.
std::string TFrennData::SaveXMLToString(const std::string& rootNode, const std::string& encoding) {
  std::string enc = TrimText(encoding);
  if (enc.empty()) enc = "utf-8";
  return "<?xml version=\"1.0\" encoding=\"" + enc + "\"?><" + rootNode + ">" + ValueToXml(FSO, "") + "</" +
         rootNode + ">";
}

void TFrennData::SaveXMLToFile(const std::string& filename, const std::string& rootNode,
                               const std::string& encoding) {
  // The file gets the document plus a trailing newline.
  const std::string text = SaveXMLToString(rootNode, encoding) + "\n";
  std::ofstream file(filename, std::ios::binary | std::ios::trunc);
  if (!file)
    throw std::system_error(errno, std::generic_category(), "Unable to create file \"" + filename + "\"");
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!file) throw std::ios_base::failure("Unable to write file \"" + filename + "\"");
}

// Resets as SetAsJSON does; any failure inside the reader becomes one runtime_error, with the
// content already cleared.
void TFrennData::LoadXMLFromString(const std::string& value) {
  Clear();
  FSO.reset();
  FIsArray = false;
  PJsonValue result;
  try {
    result = TXmlReader(value).Read();
  } catch (const std::exception&) {
    throw std::runtime_error("Failed to parse XML data.");
  }
  if (result) DropValueAndTake(std::move(result));
}

// Here a file that cannot be opened or read is reported with the same parse message.
void TFrennData::LoadXMLFromFile(const std::string& filename) {
  Clear();
  FSO.reset();
  FIsArray = false;
  PJsonValue result;
  try {
    const std::string text = ReadFileBytes(filename);
    result = TXmlReader(text).Read();
  } catch (const std::exception&) {
    throw std::runtime_error("Failed to parse XML file.");
  }
  if (result) DropValueAndTake(std::move(result));
}

}  // namespace orvex
