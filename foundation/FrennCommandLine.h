#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvex {

// Command-line values and switches. An item starts at a "-" that begins a word; its name runs to the
// first blank and everything from there to the next item is its value. An item with a value is a value,
// one without is a switch. Two leading dashes work like one; a "-" inside a word (a path such as
// /srv/orvex-a) is part of it. Names are case-sensitive; the last of several items with one name wins.
//
// Threads: built and read on one thread (the main thread at start-up).
class TFrennCommandLine {
 public:
  // Parses cmdParams; an empty text parses the process arguments (1..n joined by single blanks).
  explicit TFrennCommandLine(const std::string& cmdParams = std::string());
  // Parses the given arguments (without the program name) as if they were the process arguments.
  explicit TFrennCommandLine(const std::vector<std::string>& args);

  // The value under keyShort; when that is empty and keyLong is not empty, the value under keyLong.
  std::string GetValue(const std::string& keyShort, const std::string& keyLong) const;
  // True when keyShort, or (when not empty) keyLong, was given as a switch.
  bool GetOption(const std::string& keyShort, const std::string& keyLong) const;
  // Name of the switch at index (order of first storage); "" outside the list.
  std::string GetOptionName(int index) const;
  // Name of the value at index (order of first storage); "" outside the list.
  std::string GetValueName(int index) const;

  const std::string& GetParams() const { return FParamStr; }
  int GetParamCount() const { return FParamCount; }

 private:
  using TNameValues = std::vector<std::pair<std::string, std::string>>;

  void Parse(const std::string& text);
  void AddItem(const std::string& name, const std::string& value);
  static const std::string* Find(const TNameValues& list, const std::string& name);

  std::string FParamStr;
  TNameValues FParams;
  TNameValues FOptions;
  int FParamCount = 0;
};

}  // namespace orvex
