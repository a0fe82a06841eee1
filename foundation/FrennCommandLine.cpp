/*
 * Splits a command-line text into named values and switches. Both constructors turn their input
 * into one blank-joined text and hand it to Parse, which cuts it at item-starting dashes and
 * passes each name and raw value to AddItem. AddItem trims both and files the item under FParams
 * when it has a value, or under FOptions with the text "1" when it has none. The getters then
 * search those two lists linearly.
 */
#include "foundation/FrennCommandLine.h"

#include <fstream>

#include "foundation/FrennUtils.h"

namespace orvex {

namespace {

// Each argument gets a leading blank and the result is trimmed, so {"-a", "x"} gives "-a x"; an
// empty list gives an empty text.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += " " + a;
  return TrimText(text);
}

// Reads the NUL-separated argument list of the running process from the Linux proc file and drops
// the first entry, the program name; a file that cannot be opened gives an empty list.
std::vector<std::string> ProcessArgs() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    if (!first) args.push_back(arg);
    first = false;
  }
  return args;
}

}  // namespace

TFrennCommandLine::TFrennCommandLine(const std::string& cmdParams) {
  Parse(cmdParams.empty() ? JoinArgs(ProcessArgs()) : cmdParams);
}

TFrennCommandLine::TFrennCommandLine(const std::vector<std::string>& args) { Parse(JoinArgs(args)); }

void TFrennCommandLine::Parse(const std::string& text) {
  FParamStr = text;
  std::string name;
  std::string value;
  bool atItemStart = false;  // right after a "-" that started an item, before its name
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    // A "-" starts an item only at the start of a word (a second dash right after it too); inside a
    // word it is an ordinary character, so a path such as /srv/orvex-a stays whole.
    if (ch == '-' && (i == 0 || text[i - 1] == ' ' || atItemStart)) {
      if (i != 0 && !name.empty()) AddItem(name, value);
      name.clear();
      value.clear();
      atItemStart = true;
      continue;
    }
    atItemStart = false;
    // The first blank after a name switches to value mode, and every later character joins the
    // value, blanks and inner dashes included: "-o out.txt" gives o = "out.txt", while "-v -o x"
    // gives switch v, because v's value is only the blank that trimming removes.
    if (ch == ' ' || !value.empty()) {
      value += ch;
    } else {
      name += ch;
    }
    // No following dash flushes the last item, so it is stored here.
    if (i + 1 == text.size()) AddItem(name, value);
  }
}

void TFrennCommandLine::AddItem(const std::string& name, const std::string& value) {
  const std::string n = TrimText(name);
  const std::string v = TrimText(value);
  if (n.empty()) return;
  TNameValues& list = v.empty() ? FOptions : FParams;
  const std::string stored = v.empty() ? std::string("1") : v;
  bool replaced = false;
  for (auto& item : list) {
    if (item.first == n) {
      item.second = stored;
      replaced = true;
      break;
    }
  }
  if (!replaced) list.emplace_back(n, stored);
  // Counts every stored item, a repeated name included, so "-v -v" counts 2 while FOptions holds
  // one entry.
  ++FParamCount;
}

const std::string* TFrennCommandLine::Find(const TNameValues& list, const std::string& name) {
  for (const auto& item : list) {
    if (item.first == name) return &item.second;
  }
  return nullptr;
}

std::string TFrennCommandLine::GetValue(const std::string& keyShort, const std::string& keyLong) const {
  const std::string* v = Find(FParams, keyShort);
  if ((v == nullptr || v->empty()) && !keyLong.empty()) v = Find(FParams, keyLong);
  return v != nullptr ? *v : std::string();
}

bool TFrennCommandLine::GetOption(const std::string& keyShort, const std::string& keyLong) const {
  const std::string* v = Find(FOptions, keyShort);
  if (v != nullptr && *v == "1") return true;
  if (keyLong.empty()) return false;
  v = Find(FOptions, keyLong);
  return v != nullptr && *v == "1";
}

std::string TFrennCommandLine::GetOptionName(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= FOptions.size()) return std::string();
  return FOptions[static_cast<size_t>(index)].first;
}

std::string TFrennCommandLine::GetValueName(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= FParams.size()) return std::string();
  return FParams[static_cast<size_t>(index)].first;
}

}  // namespace orvex
