#pragma once

// The editors of the Server Manager's fields: each runs one TConsoleField (consolefields.h) on the console
// as the action of the field's menu item. An editor changes only the working copy (the item's data),
// never the reference copy (the holding menu's data), and then captions its own item after the caption
// rule; it never leaves the holding menu, which is drawn again. Nothing is written or sent here: that is
// the holding menu's "Save Changes".
//
//   text:    a sub-menu with the change item (key 1, a text prompt; a non-empty answer becomes the value)
//            and the clear item (key 2); either one closes it; an empty answer leaves it unchanged.
//   integer: the integer prompt with the field's range and the working value; an empty answer changes
//            nothing.
//   yes/no:  the prompt with "y" and "n" and the working value; an empty answer changes nothing.
//   choice:  a sub-menu of the field's choices; a choice stores its key as a number and closes it, and
//            may open the holding menu's item named by the field's chainTo at once.
// A secret field's text is read without echo when the console is a terminal.
//
// Threads: the Server Manager's main thread.

#include <string>
#include <vector>

namespace orvex {

class TFrennConsoleMenu;
class TFrennConsoleMenuItem;
class TFrennData;
struct TConsoleChoice;
struct TConsoleField;

// Adds an item for the field to menu with the next automatic key, captioned after the caption rule; its
// action edits working, which must outlive the menu.
TFrennConsoleMenuItem* AddFieldItem(TFrennConsoleMenu& menu, const TConsoleField& field, TFrennData& working);
// Adds the items of every field, in order.
void AddFieldItems(TFrennConsoleMenu& menu, const std::vector<TConsoleField>& fields, TFrennData& working);

// The framework's text prompt; on a terminal the answer is not echoed (a line end follows it instead).
bool ReadSecretConsole(const std::string& prompt, std::string& input);
// The confirmation "Are you sure? (Y/n) [n]" and its siblings: true only for the answer "Y".
bool ConfirmConsole(const std::string& prompt = "Are you sure? (Y/n) [n]");
// A choice menu (caption, prompt, entries) that must be answered; the chosen key, or "" when the input
// ended.
std::string ChooseConsole(const std::string& caption, const std::string& prompt,
                          const std::vector<TConsoleChoice>& choices);
// The lines, each on its own line of the console.
void WriteLines(const std::vector<std::string>& lines);

}  // namespace orvex
