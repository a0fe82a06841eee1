/*
 * Implements the console text menus: a pair of swappable console streams with a sticky
 * end-of-input flag, menu items that hold either an action closure or a sub-menu pointer, and
 * menus that own their items in order. A menu builds each item through MakeActionItem or
 * MakeMenuItem, which choose the key and fill in the menu's defaults, and Insert then places it in
 * the list. Display loops over Draw, one ConsoleReadLine and a key lookup, then either runs the
 * chosen action through RunAction or opens the sub-menu. Every read goes through ConsoleReadLine,
 * so once the input has ended, prompts and menus return instead of asking again.
 */
#include "manager/FrennConsoleMenu.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <iostream>

#include "foundation/FrennData.h"
#include "foundation/FrennUtils.h"

namespace orvex {

// ---- console ----

namespace {

// Null means the standard stream. Only SetConsoleStreams changes these.
std::istream* gConsoleIn = nullptr;
std::ostream* gConsoleOut = nullptr;
// Sticky: the first failed getline sets it, and only SetConsoleStreams clears it, so every later
// read returns false without touching the stream.
bool gInputEnded = false;

}  // namespace

std::istream& ConsoleIn() { return gConsoleIn ? *gConsoleIn : std::cin; }
std::ostream& ConsoleOut() { return gConsoleOut ? *gConsoleOut : std::cout; }

void SetConsoleStreams(std::istream* in, std::ostream* out) {
  gConsoleIn = in;
  gConsoleOut = out;
  // New streams have not ended, so a test can start a second session after an earlier one reached
  // the end of its input.
  gInputEnded = false;
}

std::mutex& ConsoleOutputLock() {
  // A function-local static is built on first use, so both threads get the same mutex with no
  // concern about initialization order.
  static std::mutex lock;
  return lock;
}

bool ConsoleReadLine(std::string& line) {
  line.clear();
  {
    // The flush runs under the output lock so it cannot interleave with the second thread's
    // writes, and it makes the prompt visible before the read blocks.
    std::lock_guard lock(ConsoleOutputLock());
    ConsoleOut().flush();
  }
  // Once the input has ended, the stream is not read again.
  if (gInputEnded) return false;
  if (!std::getline(ConsoleIn(), line)) {
    gInputEnded = true;
    line.clear();
    return false;
  }
  // Drops the CR of a CRLF line end, e.g. "3\r" becomes "3", so keys and numbers compare equal to
  // what was typed.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool ConsoleInputEnded() { return gInputEnded; }

// ---- TFrennConsoleMenuItem ----

TFrennConsoleMenuItem::TFrennConsoleMenuItem(TFrennConsoleMenu* parent, const std::string& value,
                                             const std::string& name, TFrennConsoleMenuItemFunction action,
                                             TFrennData* data, bool freeData, TFrennData* prevData,
                                             TFrennConsoleMenuItemNameFunction itemNameFunc)
    : FParent(parent), FValue(value), FName(name), FPrevData(prevData) {
  if (name == "-") {
    // A separator keeps nothing else; data handed over for ownership is still freed.
    if (freeData) FOwnedData.reset(data);
    // Resetting a second time leaves the separator owning nothing. With freeData the data was
    // deleted just above; otherwise the caller still owns it.
    FOwnedData.reset();
    return;
  }
  FAction = std::move(action);
  FData = data;
  // With freeData, FData and FOwnedData point to the same object: FData is the view passed to
  // actions and caption functions, and FOwnedData deletes it together with the item.
  if (freeData) FOwnedData.reset(data);
  FItemNameFunc = std::move(itemNameFunc);
}

TFrennConsoleMenuItem::TFrennConsoleMenuItem(TFrennConsoleMenu* parent, const std::string& value,
                                             const std::string& name, TFrennConsoleMenu* menu,
                                             TFrennConsoleMenuItemNameFunction itemNameFunc)
    : FParent(parent), FValue(value), FName(name), FMenu(menu), FItemNameFunc(std::move(itemNameFunc)) {}

TFrennConsoleMenuItem::~TFrennConsoleMenuItem() = default;

std::string TFrennConsoleMenuItem::DisplayName() {
  return FItemNameFunc ? FItemNameFunc(*this, FName, FData) : FName;
}

void TFrennConsoleMenuItem::SetNameCond(bool expr, const std::string& nameTrue, const std::string& nameFalse) {
  FName = expr ? nameTrue : nameFalse;
}

bool TFrennConsoleMenuItem::ReadConsole(const std::string& prompt, std::string& input) {
  ConsoleOut() << "\n " << prompt << ": ";
  ConsoleReadLine(input);
  // Trimming makes an answer of only blanks count as empty, so it takes the default in the numeric
  // and yes/no prompts. An ended input leaves input empty and returns false.
  input = TrimText(input);
  return !input.empty();
}

namespace {

// The whole text as a decimal integer (an optional sign, then digits) within the range of int.
bool ParseInteger(const std::string& text, int& value) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars accepts a leading '-' but not '+', so a '+' is skipped here. The text "+" alone, or
  // an empty text, then fails the emptiness check.
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  auto [ptr, ec] = std::from_chars(first, last, value);
  // ptr == last rejects trailing text such as "12a". A number outside int's range gives
  // result_out_of_range and fails.
  return ec == std::errc() && ptr == last;
}

void WriteInputError(const char* text) { ConsoleOut() << "\n" << text << "\n"; }

}  // namespace

bool TFrennConsoleMenuItem::ReadConsole(const std::string& prompt, std::string& input, int current,
                                        int rangeStart, int rangeEnd, int& output, bool useCurrent) {
  // For example, prompt "Port" with range 1..65535 and current 8000 gives "Port (1..65535)
  // [8000]".
  const std::string text = Format("%s (%d..%d) [%d]", prompt.c_str(), rangeStart, rangeEnd, current);
  for (;;) {
    if (ReadConsole(text, input)) {
      int value = 0;
      if (!ParseInteger(input, value)) {
        WriteInputError("Invalid entry!");
      } else if (value < rangeStart || value > rangeEnd) {
        WriteInputError("Value outside of specified range!");
      } else {
        output = value;
        return true;
      }
      // Stops as soon as the input has ended instead of prompting again.
      if (ConsoleInputEnded()) return false;
      continue;
    }
    // An empty answer caused by the end of the input never takes the default: output stays
    // untouched and the caller sees false.
    if (ConsoleInputEnded()) return false;
    if (!useCurrent) return false;
    output = current;
    return true;
  }
}

bool TFrennConsoleMenuItem::ReadConsole(const std::string& prompt, std::string& input, bool current,
                                        const std::string& trueVal, const std::string& falseVal, bool& output,
                                        bool useCurrent) {
  const std::string text = Format("%s (%s/%s) [%s]", prompt.c_str(), trueVal.c_str(), falseVal.c_str(),
                                  (current ? trueVal : falseVal).c_str());
  for (;;) {
    if (ReadConsole(text, input)) {
      // The comparison is exact and case-sensitive: with "y"/"n", the answer "Y" is rejected and
      // asked again.
      if (input == trueVal) {
        output = true;
        return true;
      }
      if (input == falseVal) {
        output = false;
        return true;
      }
      WriteInputError("Invalid entry!");
      if (ConsoleInputEnded()) return false;
      continue;
    }
    if (ConsoleInputEnded()) return false;
    if (!useCurrent) return false;
    output = current;
    return true;
  }
}

// ---- TFrennConsoleMenu ----

TFrennConsoleMenu::TFrennConsoleMenu(const std::string& name, const std::string& prompt,
                                     TFrennConsoleMenuHeaderFunction headerFunc,
                                     TFrennConsoleMenuItemFunction menuItemAction, TFrennData* data, bool freeData,
                                     TFrennConsoleMenuItemNameFunction menuItemNameFunc)
    : FName(name),
      FPrompt(prompt),
      FHeaderFunc(std::move(headerFunc)),
      FData(data),
      FMenuItemAction(std::move(menuItemAction)),
      FMenuItemNameFunc(std::move(menuItemNameFunc)) {
  // FData stays the raw view either way; the unique_ptr only decides who deletes the data.
  if (freeData) FOwnedData.reset(data);
}

TFrennConsoleMenu::~TFrennConsoleMenu() {
  FOwnedData.reset();
  FItems.clear();
}

TFrennConsoleMenuItem* TFrennConsoleMenu::Item(int index) const {
  // A negative or too large index gives nullptr instead of failing.
  if (index < 0 || index >= Count()) return nullptr;
  return FItems[static_cast<size_t>(index)].get();
}

uint8_t TFrennConsoleMenu::NextKeyAfter(uint8_t key) {
  // Keys run '1'..'9', then 'a'..'z', then 'A' onward. Past 'Z' the sequence goes on through the
  // following byte values.
  if (key == 0) return '1';
  if (key == '9') return 'a';
  if (key == 'z') return 'A';
  return static_cast<uint8_t>(key + 1);
}

std::string TFrennConsoleMenu::NextKey() {
  // FValue holds the last automatic key handed out. Clear resets it to 0, so the next key is '1'
  // again.
  FValue = NextKeyAfter(FValue);
  return std::string(1, static_cast<char>(FValue));
}

std::unique_ptr<TFrennConsoleMenuItem> TFrennConsoleMenu::MakeActionItem(
    const std::string* value, const std::string& name, TFrennConsoleMenuItemFunction action, TFrennData* data,
    bool freeData, TFrennConsoleMenuItemNameFunction nameFunc) {
  std::string key;
  // A separator gets a one-byte key of 0 and never calls NextKey, so item, separator, item get the
  // keys 1, 2, not 1, 3. An explicit value does not advance the sequence either.
  if (name == "-")
    key = std::string(1, '\0');
  else
    key = value ? *value : NextKey();
  // The defaults are filled in before the item is built; a separator's constructor drops them
  // again. The menu's FData is passed on as the item's prevData.
  if (!action) action = FMenuItemAction;
  if (!nameFunc) nameFunc = FMenuItemNameFunc;
  return std::make_unique<TFrennConsoleMenuItem>(this, key, name, std::move(action), data, freeData, FData,
                                                 std::move(nameFunc));
}

std::unique_ptr<TFrennConsoleMenuItem> TFrennConsoleMenu::MakeMenuItem(const std::string* value,
                                                                       const std::string& name,
                                                                       TFrennConsoleMenu* menu,
                                                                       TFrennConsoleMenuItemNameFunction nameFunc) {
  std::string key;
  if (name == "-")
    key = std::string(1, '\0');
  else
    key = value ? *value : NextKey();
  // Sub-menu items get neither the menu's default action or caption function nor a prevData.
  auto item = std::make_unique<TFrennConsoleMenuItem>(this, key, name, menu, std::move(nameFunc));
  return item;
}

TFrennConsoleMenuItem* TFrennConsoleMenu::Insert(int index, std::unique_ptr<TFrennConsoleMenuItem> item) {
  // Clamping turns any out-of-range index into a prepend or an append: -5 inserts at 0, and
  // Count()+3 appends.
  index = std::clamp(index, 0, Count());
  // The raw pointer is taken before the move empties item. It stays valid while the vector owns
  // the item, even across reallocation, because only the unique_ptr moves.
  TFrennConsoleMenuItem* result = item.get();
  FItems.insert(FItems.begin() + index, std::move(item));
  return result;
}

TFrennConsoleMenuItem* TFrennConsoleMenu::AddItem(const std::string& value, const std::string& name,
                                                  TFrennConsoleMenuItemFunction action, TFrennData* data,
                                                  bool freeData, TFrennConsoleMenuItemNameFunction itemNameFunc) {
  return Insert(Count(), MakeActionItem(&value, name, std::move(action), data, freeData, std::move(itemNameFunc)));
}

TFrennConsoleMenuItem* TFrennConsoleMenu::AddItem(const std::string& name, TFrennConsoleMenuItemFunction action,
                                                  TFrennData* data, bool freeData,
                                                  TFrennConsoleMenuItemNameFunction itemNameFunc) {
  return Insert(Count(), MakeActionItem(nullptr, name, std::move(action), data, freeData, std::move(itemNameFunc)));
}

TFrennConsoleMenuItem* TFrennConsoleMenu::AddItem(const std::string& value, const std::string& name,
                                                  TFrennConsoleMenu* menu,
                                                  TFrennConsoleMenuItemNameFunction itemNameFunc) {
  return Insert(Count(), MakeMenuItem(&value, name, menu, std::move(itemNameFunc)));
}

TFrennConsoleMenuItem* TFrennConsoleMenu::AddItem(const std::string& name, TFrennConsoleMenu* menu,
                                                  TFrennConsoleMenuItemNameFunction itemNameFunc) {
  return Insert(Count(), MakeMenuItem(nullptr, name, menu, std::move(itemNameFunc)));
}

TFrennConsoleMenuItem* TFrennConsoleMenu::InsertItem(int index, const std::string& value, const std::string& name,
                                                     TFrennConsoleMenuItemFunction action, TFrennData* data,
                                                     bool freeData, TFrennConsoleMenuItemNameFunction itemNameFunc) {
  return Insert(index, MakeActionItem(&value, name, std::move(action), data, freeData, std::move(itemNameFunc)));
}

TFrennConsoleMenuItem* TFrennConsoleMenu::InsertItem(int index, const std::string& name,
                                                     TFrennConsoleMenuItemFunction action, TFrennData* data,
                                                     bool freeData, TFrennConsoleMenuItemNameFunction itemNameFunc) {
  return Insert(index, MakeActionItem(nullptr, name, std::move(action), data, freeData, std::move(itemNameFunc)));
}

TFrennConsoleMenuItem* TFrennConsoleMenu::InsertItem(int index, const std::string& value, const std::string& name,
                                                     TFrennConsoleMenu* menu,
                                                     TFrennConsoleMenuItemNameFunction itemNameFunc) {
  return Insert(index, MakeMenuItem(&value, name, menu, std::move(itemNameFunc)));
}

TFrennConsoleMenuItem* TFrennConsoleMenu::InsertItem(int index, const std::string& name, TFrennConsoleMenu* menu,
                                                     TFrennConsoleMenuItemNameFunction itemNameFunc) {
  return Insert(index, MakeMenuItem(nullptr, name, menu, std::move(itemNameFunc)));
}

TFrennConsoleMenuItem* TFrennConsoleMenu::GetMenuItem(const std::string& name) const {
  for (const auto& item : FItems) {
    // Matches a prefix of the stored caption, not the drawn one: "Star" finds "Start Server". An
    // empty name matches the first item.
    if (item->Name().size() >= name.size() && SameText(item->Name().substr(0, name.size()), name))
      return item.get();
  }
  return nullptr;
}

void TFrennConsoleMenu::DeleteItem(TFrennConsoleMenuItem* menuItem) {
  auto it = std::find_if(FItems.begin(), FItems.end(), [&](const auto& item) { return item.get() == menuItem; });
  // Erasing destroys the item and any data it owns, so a pointer the caller still holds dangles
  // afterwards.
  if (it != FItems.end()) FItems.erase(it);
}

void TFrennConsoleMenu::Clear() {
  FItems.clear();
  FValue = 0;
}

void TFrennConsoleMenu::Draw(bool mustSelect) {
  // With OnGetItems set, the list is rebuilt before every draw. Items from the previous draw, and
  // pointers to them, are destroyed, and the keys restart at '1'.
  if (FOnGetItems) {
    Clear();
    FOnGetItems(*this, FData);
  }
  std::ostream& out = ConsoleOut();
  out << "\n [" << FName << "]\n\n";
  if (FHeaderFunc) {
    // The header writer prints through ConsoleOut itself; only the blank line after it is written
    // here.
    FHeaderFunc(*this, FData);
    out << "\n";
  }
  // Separators show as a dashed line and never show their byte-0 key. Other items show "[key]
  // caption", with the caption taken from DisplayName and trimmed.
  for (const auto& item : FItems) {
    if (item->IsSeparator())
      out << " ------------------\n";
    else
      out << " [" << item->Value() << "] " << TrimText(item->DisplayName()) << "\n";
  }
  out << "\n";
  if (!mustSelect) out << " Press ENTER to exit menu.\n\n";
}

bool TFrennConsoleMenu::RunAction(const TFrennConsoleMenuItemFunction& action, TFrennConsoleMenuItem& item,
                                  bool& exit, std::string& msg, TFrennConsoleMenuItem*& next) {
  // Nothing is thrown across an item's action: what failed is said on screen and the menu goes on. The
  // name is taken first, since the action may free its own item.
  const std::string name = TrimText(item.DisplayName());
  try {
    action(item, item.Data(), item.PrevData(), exit, msg, next);
    return true;
  } catch (const std::exception& e) {
    ConsoleOut() << "\n" << name << " failed: " << e.what() << "\n";
  } catch (...) {
    ConsoleOut() << "\n" << name << " failed.\n";
  }
  // After a throw, exit and next are reset, so whatever the action set before it failed neither
  // leaves the menu nor chains another item.
  exit = false;
  next = nullptr;
  return false;
}

void TFrennConsoleMenu::Display(bool mustSelect) {
  for (;;) {
    // Checked before drawing, so a menu opened after the input ended returns at once without
    // drawing.
    if (ConsoleInputEnded()) return;
    Draw(mustSelect);
    ConsoleOut() << " " << FPrompt << ": ";
    std::string line;
    if (!ConsoleReadLine(line)) return;  // the input ended: leave whatever the menu is
    line = TrimText(line);
    if (line.empty()) {
      // With mustSelect, an empty line only redraws the menu; only the end of the input leaves it.
      if (!mustSelect) return;
      continue;
    }
    TFrennConsoleMenuItem* chosen = nullptr;
    // Takes the first item whose key equals the trimmed line exactly. Keys are case-sensitive, so
    // "a" and "A" are different items, and an unknown key simply redraws.
    for (const auto& item : FItems) {
      if (item->Value() == line) {
        chosen = item.get();
        break;
      }
    }
    if (!chosen) continue;
    if (chosen->Action()) {
      bool exit = false;
      std::string msg;
      TFrennConsoleMenuItem* next = nullptr;
      // Copy: the action may clear this menu (and so free its own item) while it runs.
      TFrennConsoleMenuItemFunction action = chosen->Action();
      // A failed action, or one that left exit false, keeps the menu open and redraws it.
      if (!RunAction(action, *chosen, exit, msg, next) || !exit) continue;
      // A chained item runs only when it has an action, and its own next replaces the previous
      // one. The chain ends at a null next, an item without an action, or a throw; its exit flags
      // are ignored, and the menu is left either way.
      while (next && next->Action()) {
        TFrennConsoleMenuItem* item = next;
        bool chainedExit = false;
        std::string chainedMsg;
        next = nullptr;
        TFrennConsoleMenuItemFunction chained = item->Action();
        if (!RunAction(chained, *item, chainedExit, chainedMsg, next)) break;
      }
      return;
    }
    // A sub-menu is shown as optional, so Enter leaves it, and this menu then redraws. If the
    // input ended inside it, the check at the top returns here too.
    if (chosen->Menu()) chosen->Menu()->Display(false);
  }
}

void TFrennConsoleMenu::Pause(const std::string& prompt) {
  std::ostream& out = ConsoleOut();
  out << "\n";
  // A prompt of only blanks counts as empty, but a prompt that is not blank is printed untrimmed.
  out << (TrimText(prompt).empty() ? std::string("Press ENTER to continue...") : prompt) << "\n";
  std::string line;
  // The answer is discarded. At the end of the input this returns at once.
  ConsoleReadLine(line);
}

}  // namespace orvex
