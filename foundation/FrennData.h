#pragma once

// TFrennData: one node of a JSON document tree, a handle on one JSON value.
//
// Values are shared by reference: the node returned for a member or an element refers to the very value
// stored inside its parent's value, so changes through the child show in the parent's AsJSON.
// Child nodes returned by GetObjectValue/AsObject, Add and GetItem/Items belong to the node that returned
// them (never delete them, never keep them past that node's Clear, SetAsJSON, Assign, the XML loaders,
// Delete of their member/element, or the node's turning into an array). Clone and Fields return nodes
// that the caller owns.
//
// Member names given to the named operations are trimmed of characters up to code 32 and read as paths
// ("a.b" is member b of member a); member names are exact, while the child-node cache ignores letter case.
// Reading a missing member gives "", 0, false or 0.0; GetObjectValue creates it as an empty object.
// Text that is not JSON raises nothing: the node is left without a value and AsJSON gives "{}".
// Nesting deeper than kMaxDepth levels counts as text that is not JSON.
//
// Threads: a tree is used by one thread at a time (even reads change it). TFrennSyncData offers
// Lock/Unlock for callers that share one.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvex {

struct TJsonValue;  // the value layer, private to FrennData.cpp
using PJsonValue = std::shared_ptr<TJsonValue>;

// A floating-point number as an integer, the way every integer read of the tree converts one: rounded
// to the nearest (ties to even), clamped to the 64-bit range; NaN gives 0.
std::int64_t RoundToInt64(double d);

class TFrennData {
 public:
  static constexpr int kMaxDepth = 256;

  explicit TFrennData(TFrennData* parent = nullptr);
  // As the constructor above followed by SetAsJSON(json).
  explicit TFrennData(const std::string& json, TFrennData* parent = nullptr);
  virtual ~TFrennData();
  TFrennData(const TFrennData&) = delete;
  TFrennData& operator=(const TFrennData&) = delete;

  // New root node holding a deep copy of this node's value and its array flag.
  std::unique_ptr<TFrennData> Clone() const;
  // Replaces this node's value by a deep copy of obj's (a bound member node replaces its member).
  void Assign(const TFrennData& obj);
  // Destroys the cached child nodes and empties the value in place, keeping its kind.
  void Clear();

  TFrennData* GetParent() const { return FParent; }
  const std::string& GetName() const { return FName; }

  int Count() const;        // array elements; 0 when not an array
  int ObjectCount() const;  // object members; 0 when not an object
  bool Empty() const;       // no value, null, or an object without members
  bool IsArray() const { return FIsArray; }
  std::string AsJSON();  // compact JSON text (a node without a value gets an empty object first)
  void SetAsJSON(const std::string& json);
  std::unique_ptr<TFrennData> Fields() const;  // array node of the member names

  // Members by name.
  TFrennData* GetObjectValue(const std::string& name);
  void SetObjectValue(const std::string& name, const TFrennData& value);  // deep copy
  std::string GetStringValue(const std::string& name);
  void SetStringValue(const std::string& name, const std::string& value);
  std::int64_t GetInt64Value(const std::string& name);
  void SetInt64Value(const std::string& name, std::int64_t value);
  std::int32_t GetIntValue(const std::string& name);  // the low 32 bits of GetInt64Value
  void SetIntValue(const std::string& name, std::int32_t value);
  bool GetBoolValue(const std::string& name);
  void SetBoolValue(const std::string& name, bool value);
  double GetFloatValue(const std::string& name);
  void SetFloatValue(const std::string& name, double value);
  double GetDateTimeValue(const std::string& name);  // a date-time is stored as its floating-point value
  void SetDateTimeValue(const std::string& name, double value);

  // Short forms of the member getters.
  TFrennData* AsObject(const std::string& name) { return GetObjectValue(name); }
  std::string AsString(const std::string& name) { return GetStringValue(name); }
  std::int64_t AsInt64(const std::string& name) { return GetInt64Value(name); }
  std::int32_t AsInteger(const std::string& name) { return GetIntValue(name); }
  bool AsBool(const std::string& name) { return GetBoolValue(name); }
  double AsFloat(const std::string& name) { return GetFloatValue(name); }

  // Arrays. Add(false) appends an empty object and returns its node; Add(true) only makes the node an
  // array and returns nullptr. GetItem returns nullptr for a node that is not an array or an index
  // outside 0 .. Count() - 1.
  TFrennData* Add(bool empty = false);
  TFrennData* GetItem(int index);
  TFrennData* Items(int index) { return GetItem(index); }
  void AddElement(const std::string& value);
  void AddElement(const char* value) { AddElement(std::string(value)); }
  void AddElement(std::int32_t value);
  void AddElement(std::int64_t value);
  void AddElement(bool value);
  void AddElement(double value);
  void AddElementAsDateTime(double value);

  // Elements by index: reads outside the array give defaults; a write past the end extends the array
  // with nulls; a negative index or a node without an array ignores the write.
  std::string GetElement(int index);
  void SetElement(int index, const std::string& value);
  std::int32_t GetIntElement(int index);
  void SetElementAsInteger(int index, std::int32_t value);
  std::int64_t GetInt64Element(int index);
  void SetElementAsInt64(int index, std::int64_t value);
  bool GetBoolElement(int index);  // true when the low 8 bits of the integer reading are not all zero
  void SetElementAsBool(int index, bool value);
  double GetFloatElement(int index);
  void SetElementAsFloat(int index, double value);
  double GetDateTimeElement(int index);
  void SetElementAsDateTime(int index, double value);

  void Delete(int index);               // an array element (its cached node goes with it)
  void Delete(const std::string& key);  // a member, key untrimmed (its cached node goes with it)
  void Delete(const char* key) { Delete(std::string(key)); }
  int IndexOf(const std::string& value);  // first element whose text equals value ignoring case, else -1
  std::string ArrayAsCommaText();

  // JSON text out: escape = true writes \u escapes (pure ASCII); false writes UTF-16LE, escaping only
  // the double quote, the backslash and the character 0. File errors raise std::system_error.
  void SaveJSONToFile(const std::string& filename, bool indent, bool escape);
  void SaveJSONToStream(std::ostream& stream, bool indent, bool escape);
  // Reads the file (UTF-8) before touching the node, then as SetAsJSON.
  void LoadJSONFromFile(const std::string& filename);

  // XML export: "<?xml version="1.0" encoding="enc"?><root>body</root>".
  std::string SaveXMLToString(const std::string& rootNode, const std::string& encoding);
  void SaveXMLToFile(const std::string& filename, const std::string& rootNode, const std::string& encoding);
  // XML import (the root element's content becomes the value); failures raise std::runtime_error
  // "Failed to parse XML data." / "Failed to parse XML file.".
  void LoadXMLFromString(const std::string& value);
  void LoadXMLFromFile(const std::string& filename);

 private:
  void EnsureValue();
  bool HoldsArray() const;
  bool HoldsObject() const;
  void MakeArray();
  void DestroyChildren();
  void DropValueAndTake(PJsonValue value);
  void StoreIntoParent();
  TFrennData* FindCached(const std::string& key) const;
  PJsonValue FindPath(const std::string& name);
  void StorePath(const std::string& name, PJsonValue value);
  PJsonValue ElementAt(int index) const;
  void StoreElement(int index, PJsonValue value);

  TFrennData* FParent = nullptr;
  bool FIsArray = false;
  // The node cache: member nodes in order of first request (hash index on the lower-cased key) and
  // element nodes in element order. Owned.
  std::vector<std::unique_ptr<TFrennData>> FList;
  std::unordered_map<std::string, TFrennData*> FIndex;
  std::vector<std::unique_ptr<TFrennData>> FElements;
  PJsonValue FSO;
  std::string FName;
};

// A node with its own lock; its operations do not take it, callers bracket their use.
class TFrennSyncData : public TFrennData {
 public:
  explicit TFrennSyncData(TFrennData* parent = nullptr) : TFrennData(parent) {}
  explicit TFrennSyncData(const std::string& json, TFrennData* parent = nullptr) : TFrennData(json, parent) {}
  ~TFrennSyncData() override = default;

  void Lock() { FCS.lock(); }
  void Unlock() { FCS.unlock(); }

 private:
  std::recursive_mutex FCS;
};

}  // namespace orvex
