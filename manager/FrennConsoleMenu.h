#pragma once

// The text menus of the Server Manager. A menu is a caption, a prompt and a list of items; displaying it
// draws the list on the console, reads one line and runs the item whose key was typed, until the user
// leaves the menu. Items carry their behaviour as closures. The item class also offers the console prompts
// for a text, an integer within a range and a yes/no answer.
//
// The console is standard input and output unless SetConsoleStreams points elsewhere (tests do). When the
// input ends (closed, or the terminal hung up) every prompt gives up and every menu, also one that must
// be answered, is left: ConsoleInputEnded() stays true from then on.
//
// Threads: everything runs on the console's main thread. The only other writer is the log follower of
// "Watch Log", which writes under ConsoleOutputLock() while the main thread waits for input.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvex {

class TFrennData;
class TFrennConsoleMenu;
class TFrennConsoleMenuItem;

// The console the menus use.
std::istream& ConsoleIn();
std::ostream& ConsoleOut();
// Points the console at other streams (nullptr: back to standard input / output) and forgets an ended
// input.
void SetConsoleStreams(std::istream* in, std::ostream* out);
// Guards writes to ConsoleOut() from a second thread.
std::mutex& ConsoleOutputLock();
// Flushes the output, then reads one line (without its line end and a trailing CR). False when the input
// has ended; ConsoleInputEnded() is then true.
bool ConsoleReadLine(std::string& line);
bool ConsoleInputEnded();

// The action of an item: exit leaves the holding menu; next chains another item's action when exit is
// set; msg is a text the action may use as it likes (for example as an input buffer).
using TFrennConsoleMenuItemFunction =
    std::function<void(TFrennConsoleMenuItem& item, TFrennData* data, TFrennData* prevData, bool& exit,
                       std::string& msg, TFrennConsoleMenuItem*& next)>;
// Computes an item's caption at each draw.
using TFrennConsoleMenuItemNameFunction =
    std::function<std::string(TFrennConsoleMenuItem& item, const std::string& name, TFrennData* data)>;
// Writes a header below a menu's caption.
using TFrennConsoleMenuHeaderFunction = std::function<void(TFrennConsoleMenu& menu, TFrennData* data)>;
// Refills a menu's items before each draw.
using TFrennConsoleMenuGetItems = std::function<void(TFrennConsoleMenu& menu, TFrennData* data)>;

class TFrennConsoleMenuItem {
 public:
  // An action item. For the caption "-" (a separator) only parent, key, caption and prevData are kept.
  // With freeData the item owns data.
  TFrennConsoleMenuItem(TFrennConsoleMenu* parent, const std::string& value, const std::string& name,
                        TFrennConsoleMenuItemFunction action, TFrennData* data, bool freeData,
                        TFrennData* prevData, TFrennConsoleMenuItemNameFunction itemNameFunc);
  // A sub-menu item (no action, no data); the sub-menu is not owned.
  TFrennConsoleMenuItem(TFrennConsoleMenu* parent, const std::string& value, const std::string& name,
                        TFrennConsoleMenu* menu, TFrennConsoleMenuItemNameFunction itemNameFunc);
  ~TFrennConsoleMenuItem();
  TFrennConsoleMenuItem(const TFrennConsoleMenuItem&) = delete;
  TFrennConsoleMenuItem& operator=(const TFrennConsoleMenuItem&) = delete;

  TFrennConsoleMenu* Parent() const { return FParent; }
  const std::string& Value() const { return FValue; }
  void SetValue(const std::string& value) { FValue = value; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& name) { FName = name; }
  const TFrennConsoleMenuItemFunction& Action() const { return FAction; }
  TFrennConsoleMenu* Menu() const { return FMenu; }
  TFrennData* Data() const { return FData; }
  TFrennData* PrevData() const { return FPrevData; }
  const TFrennConsoleMenuItemNameFunction& ItemNameFunc() const { return FItemNameFunc; }
  bool IsSeparator() const { return FName == "-"; }
  // The caption as drawn: the caption function's result when there is one, else the caption.
  std::string DisplayName();

  // Caption := nameTrue when expr, else nameFalse (used to mark changed values).
  void SetNameCond(bool expr, const std::string& nameTrue, const std::string& nameFalse);

  // Text prompt: an empty line, " <prompt>: ", one line read into input and trimmed (blanks and control
  // characters at both ends). True when the answer is not empty.
  static bool ReadConsole(const std::string& prompt, std::string& input);
  // Integer prompt "<prompt> (<start>..<end>) [<current>]", asked until a number in range is given
  // ("Invalid entry!" / "Value outside of specified range!"). An empty answer takes current when
  // useCurrent, else ends with false. output changes only on success, so it never holds a value out of
  // range.
  static bool ReadConsole(const std::string& prompt, std::string& input, int current, int rangeStart,
                          int rangeEnd, int& output, bool useCurrent);
  // Yes/no prompt "<prompt> (<trueVal>/<falseVal>) [<current's text>]": the answer must equal one of the
  // two texts exactly (else "Invalid entry!" and asked again). An empty answer takes current when
  // useCurrent, else ends with false.
  static bool ReadConsole(const std::string& prompt, std::string& input, bool current, const std::string& trueVal,
                          const std::string& falseVal, bool& output, bool useCurrent);

 private:
  TFrennConsoleMenu* FParent;
  std::string FValue;
  std::string FName;
  TFrennConsoleMenuItemFunction FAction;
  TFrennConsoleMenu* FMenu = nullptr;  // not owned
  TFrennData* FData = nullptr;
  std::unique_ptr<TFrennData> FOwnedData;  // set when the item owns FData
  TFrennData* FPrevData = nullptr;         // not owned
  TFrennConsoleMenuItemNameFunction FItemNameFunc;
};

class TFrennConsoleMenu {
 public:
  // With freeData the menu owns data.
  TFrennConsoleMenu(const std::string& name, const std::string& prompt, TFrennConsoleMenuHeaderFunction headerFunc,
                    TFrennConsoleMenuItemFunction menuItemAction, TFrennData* data, bool freeData,
                    TFrennConsoleMenuItemNameFunction menuItemNameFunc);
  // Frees the data when owned, then the items.
  ~TFrennConsoleMenu();
  TFrennConsoleMenu(const TFrennConsoleMenu&) = delete;
  TFrennConsoleMenu& operator=(const TFrennConsoleMenu&) = delete;

  const std::string& Name() const { return FName; }
  void SetName(const std::string& name) { FName = name; }
  const std::string& Prompt() const { return FPrompt; }
  void SetPrompt(const std::string& prompt) { FPrompt = prompt; }
  TFrennData* Data() const { return FData; }
  int Count() const { return static_cast<int>(FItems.size()); }
  TFrennConsoleMenuItem* Item(int index) const;
  void SetOnGetItems(TFrennConsoleMenuGetItems onGetItems) { FOnGetItems = std::move(onGetItems); }
  // The header writer; OnGetItems may set or clear it for the draw that follows.
  void SetHeaderFunc(TFrennConsoleMenuHeaderFunction headerFunc) { FHeaderFunc = std::move(headerFunc); }

  // Appending forms. An unassigned action takes the menu's default action and an unassigned caption
  // function its default caption function; every item records the menu's data as its prevData. A
  // separator ("-") gets the key of one character of code 0 and uses up no automatic key.
  TFrennConsoleMenuItem* AddItem(const std::string& value, const std::string& name,
                                 TFrennConsoleMenuItemFunction action, TFrennData* data = nullptr,
                                 bool freeData = false, TFrennConsoleMenuItemNameFunction itemNameFunc = {});
  TFrennConsoleMenuItem* AddItem(const std::string& name, TFrennConsoleMenuItemFunction action,
                                 TFrennData* data = nullptr, bool freeData = false,
                                 TFrennConsoleMenuItemNameFunction itemNameFunc = {});
  TFrennConsoleMenuItem* AddItem(const std::string& value, const std::string& name, TFrennConsoleMenu* menu,
                                 TFrennConsoleMenuItemNameFunction itemNameFunc = {});
  TFrennConsoleMenuItem* AddItem(const std::string& name, TFrennConsoleMenu* menu,
                                 TFrennConsoleMenuItemNameFunction itemNameFunc = {});
  // The same, inserted at index (clamped to 0 .. Count()).
  TFrennConsoleMenuItem* InsertItem(int index, const std::string& value, const std::string& name,
                                    TFrennConsoleMenuItemFunction action, TFrennData* data = nullptr,
                                    bool freeData = false, TFrennConsoleMenuItemNameFunction itemNameFunc = {});
  TFrennConsoleMenuItem* InsertItem(int index, const std::string& name, TFrennConsoleMenuItemFunction action,
                                    TFrennData* data = nullptr, bool freeData = false,
                                    TFrennConsoleMenuItemNameFunction itemNameFunc = {});
  TFrennConsoleMenuItem* InsertItem(int index, const std::string& value, const std::string& name,
                                    TFrennConsoleMenu* menu, TFrennConsoleMenuItemNameFunction itemNameFunc = {});
  TFrennConsoleMenuItem* InsertItem(int index, const std::string& name, TFrennConsoleMenu* menu,
                                    TFrennConsoleMenuItemNameFunction itemNameFunc = {});

  // The first item whose caption begins with name (ASCII letters compared without case); nullptr if none.
  TFrennConsoleMenuItem* GetMenuItem(const std::string& name) const;
  // Removes and frees the item; nothing when it is not in this menu.
  void DeleteItem(TFrennConsoleMenuItem* menuItem);
  // Removes and frees every item and restarts the automatic keys.
  void Clear();

  // Draws the menu and runs the typed items until the menu is left: an empty line leaves it unless
  // mustSelect; the end of the input always leaves it. An action that throws is reported on screen
  // ("<item> failed: <why>") and the menu stays; nothing escapes Display.
  void Display(bool mustSelect);
  // Draws the menu once (refilling it through OnGetItems first).
  void Draw(bool mustSelect);
  // An empty line, then the prompt (or "Press ENTER to continue..." when it is blank), then one line read.
  void Pause(const std::string& prompt);

  // The automatic key that follows key: 0 -> '1', '9' -> 'a', 'z' -> 'A', otherwise the next byte.
  static uint8_t NextKeyAfter(uint8_t key);

 private:
  std::string NextKey();
  // Runs an item's action; false when it threw (said on screen).
  static bool RunAction(const TFrennConsoleMenuItemFunction& action, TFrennConsoleMenuItem& item, bool& exit,
                        std::string& msg, TFrennConsoleMenuItem*& next);
  TFrennConsoleMenuItem* Insert(int index, std::unique_ptr<TFrennConsoleMenuItem> item);
  std::unique_ptr<TFrennConsoleMenuItem> MakeActionItem(const std::string* value, const std::string& name,
                                                        TFrennConsoleMenuItemFunction action, TFrennData* data,
                                                        bool freeData, TFrennConsoleMenuItemNameFunction nameFunc);
  std::unique_ptr<TFrennConsoleMenuItem> MakeMenuItem(const std::string* value, const std::string& name,
                                                      TFrennConsoleMenu* menu,
                                                      TFrennConsoleMenuItemNameFunction nameFunc);

  std::string FName;
  std::string FPrompt;
  std::vector<std::unique_ptr<TFrennConsoleMenuItem>> FItems;
  uint8_t FValue = 0;
  TFrennConsoleMenuHeaderFunction FHeaderFunc;
  TFrennData* FData = nullptr;
  std::unique_ptr<TFrennData> FOwnedData;
  TFrennConsoleMenuItemFunction FMenuItemAction;
  TFrennConsoleMenuItemNameFunction FMenuItemNameFunc;
  TFrennConsoleMenuGetItems FOnGetItems;
};

}  // namespace orvex
