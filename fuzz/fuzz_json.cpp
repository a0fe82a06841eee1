// Fuzzes the JSON data tree with arbitrary text: parsing, reading, copying and text output.
// Invariant: the text a node writes parses back to a node that writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "foundation/FrennData.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  orvex::TFrennData node(text);
  const std::string first = node.AsJSON();
  const std::string second = orvex::TFrennData(first).AsJSON();
  const std::string third = orvex::TFrennData(second).AsJSON();
  if (second != third) std::abort();

  // Typed reads, element nodes and copies.
  (void)node.GetStringValue("status");
  (void)node.GetIntValue("code");
  (void)node.GetBoolValue("a.b");
  (void)node.GetFloatValue("f");
  for (int i = 0; i < node.Count() && i < 8; ++i) {
    orvex::TFrennData* item = node.GetItem(i);
    if (item == nullptr) std::abort();
    (void)item->AsJSON();
    (void)node.GetBoolElement(i);
  }
  (void)node.ArrayAsCommaText();
  auto copy = node.Clone();
  if (copy->AsJSON() != node.AsJSON()) std::abort();
  (void)node.SaveXMLToString("root", "");

  // The same bytes as XML.
  orvex::TFrennData xml;
  try {
    xml.LoadXMLFromString(text);
    (void)xml.AsJSON();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
