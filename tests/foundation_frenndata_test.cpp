/*
 * Exercises TFrennData, a tree of nodes over one JSON value, through its public methods: parsing
 * and text output, named and indexed access, type conversions, copying, XML import and export,
 * streams and files, and the locking TFrennSyncData. Child nodes returned by AsObject and Items
 * are cached by their parent and edit the parent's value in place, so many checks write through a
 * child and then read the parent's AsJSON. Object members always come out sorted by name in byte
 * order, as every expected text shows. A JSON parse that fails leaves an empty object, while XML
 * and file loading throw.
 */
#include <gtest/gtest.h>

#include <limits>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "foundation/FrennData.h"

namespace orvex {
namespace {

TEST(FrennData, ValueOnDemandAndNamedAccess) {
  TFrennData fresh;
  // A default-constructed node prints as an empty object, and setting a name adds a member to it.
  EXPECT_EQ(fresh.AsJSON(), "{}");
  fresh.SetStringValue("a", "x");
  EXPECT_EQ(fresh.AsJSON(), "{\"a\":\"x\"}");

  TFrennData d("{\"a\":1}");
  EXPECT_EQ(d.GetStringValue("  a\t"), "1");  // trimmed name, integer read as text
  // The integer 1 reads as true; the Conversions table gives the full rule.
  EXPECT_TRUE(d.GetBoolValue("a"));
  EXPECT_EQ(d.GetStringValue("A"), "");  // member names are exact
  EXPECT_EQ(d.GetIntValue("missing"), 0);
  EXPECT_EQ(d.AsJSON(), "{\"a\":1}");  // getters create nothing

  d.SetStringValue("x.y", "deep");  // a dotted path creates intermediate objects
  EXPECT_EQ(d.AsJSON(), "{\"a\":1,\"x\":{\"y\":\"deep\"}}");
  EXPECT_EQ(d.GetStringValue("x.y"), "deep");
}

TEST(FrennData, ChildNodesShareTheParentsValue) {
  TFrennData root("{\"status\":{\"code\":0},\"data\":{\"n\":1}}");
  // The returned pointer stays owned by root's cache, and writes through it land in root's value.
  TFrennData* status = root.AsObject("status");
  status->SetIntValue("code", 404);
  // Members are written sorted by name, not in parse order, so status now follows data.
  EXPECT_EQ(root.AsJSON(), "{\"data\":{\"n\":1},\"status\":{\"code\":404}}");

  // The cache ignores case, the value does not: the same node now shows the member "data".
  TFrennData* upper = root.AsObject("Data");
  // A name with no member creates an empty object member under the exact spelling given, here
  // Data.
  EXPECT_EQ(upper->AsJSON(), "{}");
  EXPECT_EQ(root.AsJSON(), "{\"Data\":{},\"data\":{\"n\":1},\"status\":{\"code\":404}}");
  TFrennData* lower = root.AsObject("data");
  EXPECT_EQ(lower, upper);
  // The cached node reads n from the lower-case member even though its own text above was {}.
  EXPECT_EQ(lower->GetIntValue("n"), 1);
  // The node keeps the name it was created with, not the spelling of the later lookup.
  EXPECT_EQ(lower->GetName(), "Data");

  // A named node that becomes an array replaces its member.
  root.AsObject("list")->AddElement(1);
  root.AsObject("list")->AddElement("two");
  EXPECT_EQ(root.GetStringValue("list"), "[1,\"two\"]");

  // Clear empties a member in place; Delete removes it with its cached node.
  root.AsObject("status")->Clear();
  EXPECT_EQ(root.GetStringValue("status"), "{}");
  // Deleting a name that has no member changes nothing.
  root.Delete("nothing");
  root.Delete("list");
  EXPECT_EQ(root.AsJSON(), "{\"Data\":{},\"data\":{\"n\":1},\"status\":{}}");
  // ObjectCount counts this node's members: Data, data and status.
  EXPECT_EQ(root.ObjectCount(), 3);
  // Fields builds an array node of the member names in the same sorted order as the output.
  auto fields = root.Fields();
  EXPECT_EQ(fields->AsJSON(), "[\"Data\",\"data\",\"status\"]");
  EXPECT_TRUE(fields->IsArray());
}

TEST(FrennData, CloneAndAssignCopyDeeply) {
  TFrennData root("{\"a\":{\"b\":[1,2]},\"c\":\"x\"}");
  // Clone yields a separate tree: writing through the copy's child leaves root's text unchanged.
  auto copy = root.Clone();
  copy->AsObject("a")->SetStringValue("b", "changed");
  EXPECT_EQ(root.AsJSON(), "{\"a\":{\"b\":[1,2]},\"c\":\"x\"}");
  EXPECT_EQ(copy->AsJSON(), "{\"a\":{\"b\":\"changed\"},\"c\":\"x\"}");

  TFrennData other("{\"z\":true}");
  root.AsObject("a")->Assign(other);  // replaces the member in the parent
  EXPECT_EQ(root.AsJSON(), "{\"a\":{\"z\":true},\"c\":\"x\"}");
  // SetObjectValue replaces the string member c with other's object.
  root.SetObjectValue("c", other);
  EXPECT_EQ(root.AsJSON(), "{\"a\":{\"z\":true},\"c\":{\"z\":true}}");
  // Assigning a node's own child to it must not read freed memory.
  root.Assign(*root.AsObject("a"));
  // root takes over the content of its child a, so the members a and c are gone.
  EXPECT_EQ(root.AsJSON(), "{\"z\":true}");
  TFrennData none;
  root.Assign(none);
  // Assigning an empty node leaves root an empty object, which Empty reports as true.
  EXPECT_TRUE(root.Empty());
  EXPECT_EQ(root.AsJSON(), "{}");
}

TEST(FrennData, Conversions) {
  struct Case {
    const char* stored;
    const char* asString;
    std::int64_t asInt;
    bool asBool;
    double asFloat;
  };
  // Each row gives the stored JSON, then the expected string, 64-bit integer, bool and double
  // reads. A string reads as a number only if its whole text is one, so "12abc" gives 0 and "2.25"
  // gives integer 0 but double 2.25. Any non-empty string is true, even "false"; null, false and
  // the empty string are false. Doubles round half to even: 2.5 to 2, 3.5 to 4, -2.5 to -2.
  const Case cases[] = {
      {"\"false\"", "false", 0, true, 0.0},
      {"\"\"", "", 0, false, 0.0},
      {"\"12abc\"", "12abc", 0, true, 0.0},
      {"\"-42\"", "-42", -42, true, -42.0},
      {"\"2.25\"", "2.25", 0, true, 2.25},
      {"2.5", "2.5", 2, true, 2.5},
      {"3.5", "3.5", 4, true, 3.5},
      {"-2.5", "-2.5", -2, true, -2.5},
      {"true", "true", 1, true, 1.0},
      {"false", "false", 0, false, 0.0},
      {"null", "null", 0, false, 0.0},
      {"4294967297", "4294967297", 4294967297, true, 4294967297.0},
      // Objects and arrays as text: compact, escaping only the quote, the backslash and code 0.
      {"{\"k\":\"a\\u00e9\\\"\\n\\u0000\"}", "{\"k\":\"a\xC3\xA9\\\"\n\\u0000\"}", 0, true, 0.0},
      {"[1,2.0,[]]", "[1,2,[]]", 0, true, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each value is wrapped as member v of an object, so every case goes through the named
    // getters.
    TFrennData d("{\"v\":" + std::string(c.stored) + "}");
    EXPECT_EQ(d.GetStringValue("v"), c.asString);
    EXPECT_EQ(d.GetInt64Value("v"), c.asInt);
    EXPECT_EQ(d.GetBoolValue("v"), c.asBool);
    EXPECT_DOUBLE_EQ(d.GetFloatValue("v"), c.asFloat);
    // The unsigned cast keeps the low 32 bits without signed overflow, so 4294967297 reads as 1.
    EXPECT_EQ(d.GetIntValue("v"), static_cast<std::int32_t>(static_cast<std::uint32_t>(c.asInt)));
  }
  TFrennData d("{\"big\":4294967297}");
  EXPECT_EQ(d.GetIntValue("big"), 1);  // the low 32 bits
}

// Hand-written expected texts: escapes in UTF-16 units, lowercase hex, slash and DEL unchanged.
TEST(FrennData, OutputEscapesAndNumberForms) {
  TFrennData d;
  // The zero byte is appended on its own, since a string built from a literal stops at the first
  // zero.
  d.SetStringValue("s", std::string("\n\"\\/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x01\x7F\b\t\f\r") + '\0');
  EXPECT_EQ(d.AsJSON(), "{\"s\":\"\\n\\\"\\\\/\\u00e9\\u20ac\\ud83d\\ude00\\u0001\x7F\\b\\t\\f\\r\\u0000\"}");
  TFrennData bad;
  bad.SetStringValue("\xC3", "a\xFF");  // bytes that are not UTF-8 are written as U+FFFD
  EXPECT_EQ(bad.AsJSON(), "{\"\\ufffd\":\"a\\ufffd\"}");

  // Numbers are written with at most 15 significant digits: 1.0/3.0 prints fifteen threes, 1e15
  // needs sixteen digits and so switches to 1e+15, while 123456789012345 fits and prints as
  // itself. Below 0.0001 the exponent form is used too.
  const std::pair<double, const char*> floats[] = {
      {2.0, "2"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e15, "1e+15"},
      {123456789012345.0, "123456789012345"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.0 / 3.0, "0.333333333333333"},
      {-0.5, "-0.5"},
      {2.5e-300, "2.5e-300"},
  };
  for (const auto& [value, text] : floats) {
    TFrennData f;
    f.SetFloatValue("f", value);
    EXPECT_EQ(f.AsJSON(), std::string("{\"f\":") + text + "}") << text;
  }
  // Integers that fit a signed 64-bit value keep every digit; 18446744073709551615 does not and is
  // written as a 15-digit double. 1.5E3 prints as 1500 and -0 as 0.
  TFrennData ints("[-9223372036854775808,9223372036854775807,18446744073709551615,1.5E3,-0]");
  EXPECT_EQ(ints.AsJSON(), "[-9223372036854775808,9223372036854775807,1.84467440737096e+19,1500,0]");
}

TEST(FrennData, LenientAndFailedParsing) {
  // Leading whitespace and anything after the first complete value are ignored.
  TFrennData d("  {\"a\":[1,2]} trailing text {");
  EXPECT_EQ(d.AsJSON(), "{\"a\":[1,2]}");

  // Each text fails to parse: empty, not JSON, cut short, single quotes, a trailing comma, a byte
  // that is not UTF-8 outside a string. Each leaves an empty object, not an array, rather than
  // throwing.
  for (const std::string text : {"", "not json", "{\"a\":", "{'a':1}", "[1,]", "{\"a\":\xFF}"}) {
    SCOPED_TRACE(text);
    TFrennData bad(text);
    EXPECT_TRUE(bad.Empty());
    EXPECT_FALSE(bad.IsArray());
    EXPECT_EQ(bad.GetIntValue("a"), 0);
    EXPECT_EQ(bad.AsJSON(), "{}");
  }
  // A named node whose text does not parse keeps its (emptied) member.
  TFrennData root("{\"m\":{\"x\":1}}");
  root.AsObject("m")->SetAsJSON("garbage");
  EXPECT_EQ(root.AsJSON(), "{\"m\":{}}");
  // Valid array text replaces the member, and the cached node then reports IsArray.
  root.AsObject("m")->SetAsJSON("[3]");
  EXPECT_EQ(root.AsJSON(), "{\"m\":[3]}");
  EXPECT_TRUE(root.AsObject("m")->IsArray());
}

// One bad field does not cost the document: bytes that are not UTF-8 read as U+FFFD, a number beyond
// the range of a double as the largest double of its sign, and the other members stay.
TEST(FrennData, InvalidUtf8AndHugeNumbersKeepTheDocument) {
  const std::string fffd = "\xEF\xBF\xBD";
  // All cases sit in one document, so every check below also shows that the bad fields did not
  // empty it.
  TFrennData d(
      "{\"a\":\"x\xFFy\",\"k\xC3\":1,\"o\":\"\xC0\xAF\",\"s\":\"\xED\xA0\x80\",\"e\":\"\xE2\x82\xAC\","
      "\"big\":1e400,\"neg\":-1E999,\"digits\":" +
      std::string(400, '9') + ",\"tiny\":1e-400,\"text\":\"1e400\",\"n\":7}");
  EXPECT_EQ(d.GetStringValue("a"), "x" + fffd + "y");
  // The stray byte in the key is replaced too, so the member is found under the replaced name.
  EXPECT_EQ(d.GetIntValue("k" + fffd), 1);
  EXPECT_EQ(d.GetStringValue("o"), fffd + fffd);         // an overlong form
  EXPECT_EQ(d.GetStringValue("s"), fffd + fffd + fffd);  // a surrogate's encoding
  EXPECT_EQ(d.GetStringValue("e"), "\xE2\x82\xAC");      // well-formed text stays as it is
  EXPECT_EQ(d.GetFloatValue("big"), std::numeric_limits<double>::max());
  EXPECT_EQ(d.GetFloatValue("neg"), -std::numeric_limits<double>::max());
  EXPECT_EQ(d.GetFloatValue("digits"), std::numeric_limits<double>::max());
  // An exponent too small for a double reads as zero rather than failing the parse.
  EXPECT_EQ(d.GetFloatValue("tiny"), 0.0);
  // The same text inside a string stays text; only number tokens are clamped.
  EXPECT_EQ(d.GetStringValue("text"), "1e400");
  EXPECT_EQ(d.GetIntValue("n"), 7);
}

// Floating-point values far outside the integer range convert without undefined behaviour: clamped to
// the 64-bit range, then the low 32 bits for the 32-bit reads.
TEST(FrennData, FloatToIntegerConversionsClamp) {
  // edge, as a double, is one above the int64 maximum, so it clamps as well.
  TFrennData d("{\"up\":1e300,\"down\":-1e19,\"edge\":9223372036854775807.0,\"list\":[1e300,-1e300]}");
  EXPECT_EQ(d.GetInt64Value("up"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(d.GetInt64Value("down"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(d.GetInt64Value("edge"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(d.GetIntValue("up"), -1);    // low 32 bits of 0x7FFFFFFFFFFFFFFF
  EXPECT_EQ(d.GetIntValue("down"), 0);   // low 32 bits of 0x8000000000000000
  EXPECT_TRUE(d.GetBoolValue("up"));
  TFrennData* list = d.AsObject("list");
  // Element reads clamp the same way as member reads.
  EXPECT_EQ(list->GetInt64Element(0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(list->GetInt64Element(1), std::numeric_limits<std::int64_t>::min());
  // NaN converts to 0.
  EXPECT_EQ(orvex::RoundToInt64(std::numeric_limits<double>::quiet_NaN()), 0);
  // The int64 minimum is exactly representable as a double and converts without clamping.
  EXPECT_EQ(orvex::RoundToInt64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  // Half-way values round to even, here toward zero.
  EXPECT_EQ(orvex::RoundToInt64(-2.5), -2);
}

TEST(FrennData, NestingDepthIsCapped) {
  // Exactly kMaxDepth nested arrays parse and print unchanged; one level more fails the whole
  // parse and gives an empty object.
  const int cap = TFrennData::kMaxDepth;
  const std::string ok = std::string(cap, '[') + std::string(cap, ']');
  EXPECT_EQ(TFrennData(ok).AsJSON(), ok);
  const std::string tooDeep = std::string(cap + 1, '[') + std::string(cap + 1, ']');
  EXPECT_EQ(TFrennData(tooDeep).AsJSON(), "{}");
  std::string hostile;
  // 100000 unclosed levels: parsing must stop at the cap rather than descend, and the input never
  // closes anyway.
  for (int i = 0; i < 100000; ++i) hostile += "{\"a\":";
  TFrennData h(hostile);
  EXPECT_TRUE(h.Empty());
}

TEST(FrennData, ArraysAddItemsAndDelete) {
  TFrennData list;
  // Add on an empty node makes it an array and returns the cached node of the new element.
  TFrennData* first = list.Add();
  first->SetStringValue("name", "one");
  TFrennData* second = list.Add();
  second->SetStringValue("name", "two");
  EXPECT_EQ(list.AsJSON(), "[{\"name\":\"one\"},{\"name\":\"two\"}]");
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Items(1), second);
  // An index past the end or below zero gives nullptr rather than a node.
  EXPECT_EQ(list.Items(2), nullptr);
  EXPECT_EQ(list.Items(-1), nullptr);

  TFrennData parsed("[{\"i\":0},{\"i\":1},{\"i\":2}]");
  // Nodes are created on demand, here for the third element before the first.
  TFrennData* third = parsed.Items(2);
  EXPECT_EQ(third->GetIntValue("i"), 2);
  EXPECT_EQ(parsed.Items(0)->GetIntValue("i"), 0);
  EXPECT_EQ(parsed.Items(2), third);
  // Deleting element 1 shifts the cached nodes down, so third now answers to index 1.
  parsed.Delete(1);
  EXPECT_EQ(parsed.Items(1), third);
  EXPECT_EQ(parsed.AsJSON(), "[{\"i\":0},{\"i\":2}]");
  // Deleting past the end changes nothing.
  parsed.Delete(5);
  EXPECT_EQ(parsed.Count(), 2);
  // Add after elements without nodes keeps the cache in element order.
  TFrennData* added = parsed.Add();
  EXPECT_EQ(parsed.Items(2), added);
  EXPECT_EQ(parsed.Items(1), third);

  TFrennData notArray("{\"a\":1}");
  // Indexed access on an object gives nullptr and a count of 0.
  EXPECT_EQ(notArray.Items(0), nullptr);
  EXPECT_EQ(notArray.Count(), 0);
}

TEST(FrennData, ElementAccessAndText) {
  TFrennData a("[256,1,\"1\",\"Abc\",2.5]");
  // 256 reads false while 1 and "1" read true, so this read is not a plain non-zero test.
  EXPECT_FALSE(a.GetBoolElement(0));
  EXPECT_TRUE(a.GetBoolElement(1));
  EXPECT_TRUE(a.GetBoolElement(2));
  // 2.5 rounds half to even, to 2.
  EXPECT_EQ(a.GetIntElement(4), 2);
  EXPECT_EQ(a.GetElement(9), "");
  EXPECT_EQ(a.GetElement(-1), "");
  // IndexOf compares text without case, so abc finds Abc; a miss gives -1.
  EXPECT_EQ(a.IndexOf("abc"), 3);
  EXPECT_EQ(a.IndexOf("zzz"), -1);
  // Setting index 7 on five elements pads indices 5 and 6 with null; a negative index is ignored.
  a.SetElement(7, "x");
  a.SetElement(-1, "ignored");
  // SetElementAsBool replaces the integer 256 with true.
  a.SetElementAsBool(0, true);
  EXPECT_EQ(a.AsJSON(), "[true,1,\"1\",\"Abc\",2.5,null,null,\"x\"]");

  TFrennData texts;
  texts.AddElement("a");
  texts.AddElement("b,c");
  texts.AddElement("d\"e");
  // Comma text quotes an item that is empty or holds a comma or a quote, doubling quotes inside
  // it.
  EXPECT_EQ(texts.ArrayAsCommaText(), "a,\"b,c\",\"d\"\"e\"");
  TFrennData one;
  one.AddElement("");
  EXPECT_EQ(one.ArrayAsCommaText(), "\"\"");
  TFrennData kinds;
  kinds.AddElement(std::int32_t{7});
  kinds.AddElement(std::int64_t{1} << 40);
  kinds.AddElement(true);
  kinds.AddElement(0.5);
  // Each AddElement overload keeps its JSON type: int, 64-bit int, bool and double.
  EXPECT_EQ(kinds.AsJSON(), "[7,1099511627776,true,0.5]");
  EXPECT_EQ(kinds.ArrayAsCommaText(), "7,1099511627776,true,0.5");
  TFrennData obj("{\"a\":1}");
  // SetElement on an object is ignored.
  obj.SetElement(0, "ignored");
  EXPECT_EQ(obj.AsJSON(), "{\"a\":1}");
}

TEST(FrennData, XmlExportAndImport) {
  TFrennData d(
      "{\"name\":\"x\",\"url\":\"http://host/a\",\"list\":[{\"k\":1},2,{\"k\":3}],\"sub\":{\"n\":true}}");
  // Export turns members into tags sorted by name. Each object element of list becomes its own
  // list tag, and the scalar 2 is dropped. The members of sub appear directly under root with no
  // sub tag. The URL value goes into a CDATA section while x stays plain text.
  EXPECT_EQ(d.SaveXMLToString("root", " "),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><root><list><k>1</k></list><list><k>3</k></list>"
            "<name>x</name><n>true</n><url><![CDATA[http://host/a]]></url></root>");

  TFrennData back;
  // Import maps attributes and child elements to members, repeated tags to an array, entities and
  // character references to their text, CDATA to its content and an empty element to an empty
  // string. The declaration and comment are skipped, and every value comes back as a string.
  back.LoadXMLFromString(
      "<?xml version=\"1.0\"?><!-- c --><root id=\"7\"><name>x &amp; y&#33;</name><url><![CDATA[a:b]]></url>"
      "<item>1</item><item>2</item><empty/></root>");
  EXPECT_EQ(back.AsJSON(),
            "{\"empty\":\"\",\"id\":\"7\",\"item\":[\"1\",\"2\"],\"name\":\"x & y!\",\"url\":\"a:b\"}");
  // Each input throws std::runtime_error: empty, unclosed, mismatched tags, an unknown entity, or
  // no element at all.
  for (const char* bad : {"", "<a>", "<a></b>", "<a>&bogus;</a>", "text"}) {
    TFrennData x;
    EXPECT_THROW(x.LoadXMLFromString(bad), std::runtime_error) << bad;
  }
  std::string deep;
  // 1000 nested tags that never close must also throw.
  for (int i = 0; i < 1000; ++i) deep += "<a>";
  TFrennData x;
  EXPECT_THROW(x.LoadXMLFromString(deep), std::runtime_error);
}

TEST(FrennData, StreamsAndFiles) {
  TFrennData d("{\"a\":\"\xC3\xA9\"}");
  std::ostringstream escaped;
  d.SaveJSONToStream(escaped, false, true);
  EXPECT_EQ(escaped.str(), "{\"a\":\"\\u00e9\"}");
  std::ostringstream wide;
  // With the last flag false, the text is written as UTF-16LE units without escaping.
  d.SaveJSONToStream(wide, false, false);
  // UTF-16LE, no byte-order mark, worked out by hand.
  const char expected[] = {'{', 0, '"', 0, 'a', 0, '"', 0, ':', 0, '"', 0, '\xE9', 0, '"', 0, '}', 0};
  EXPECT_EQ(wide.str(), std::string(expected, sizeof expected));
  std::ostringstream indented;
  TFrennData n("{\"a\":[1,{}],\"b\":{\"c\":null}}");
  n.SaveJSONToStream(indented, true, true);
  // Reading the indented text back gives the same compact text, so indenting adds only whitespace.
  TFrennData reread(indented.str());
  EXPECT_EQ(reread.AsJSON(), n.AsJSON());

  // The process id in the directory name keeps test runs that happen at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("orvex_frenndata_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "d.json").string();
  n.SaveJSONToFile(file, false, true);
  // Loading replaces the existing member keep rather than merging into it.
  TFrennData loaded("{\"keep\":1}");
  loaded.LoadJSONFromFile(file);
  EXPECT_EQ(loaded.AsJSON(), n.AsJSON());
  // A missing file throws std::system_error.
  EXPECT_THROW(loaded.LoadJSONFromFile((dir / "missing.json").string()), std::system_error);
  EXPECT_EQ(loaded.AsJSON(), n.AsJSON());  // unchanged
  std::filesystem::remove_all(dir);
}

TEST(FrennData, SyncDataLocks) {
  TFrennSyncData s("{\"a\":1}");
  s.Lock();
  s.Lock();  // re-entrant on the holding thread
  s.SetIntValue("a", 2);
  s.Unlock();
  s.Unlock();
  // Unlock is called once for each Lock before the value is read.
  EXPECT_EQ(s.AsJSON(), "{\"a\":2}");
}

}  // namespace
}  // namespace orvex
