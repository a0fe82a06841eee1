/*
 * Builds console menu items that edit one field each of a working TFrennData, described by a
 * TConsoleField. AddFieldItem captions the item by comparing the working data with the menu's own
 * data. Its action picks an editor by the field's kind: a change/clear submenu for text, a ranged
 * number, yes or no, or a submenu of choices that can jump to another item afterwards. After each
 * edit the caption is worked out again against the previous data. ReadSecretConsole hides what is
 * typed, and ConfirmConsole and ChooseConsole ask one-off questions.
 */
#include "manager/consoleeditors.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "foundation/FrennData.h"
#include "manager/FrennConsoleMenu.h"
#include "manager/consolefields.h"

namespace orvex {

namespace {

using K = TConsoleFieldKind;

// Turns the terminal's echo off (the line end still shows) while it lives, when the console is the
// process's terminal.
class THiddenInput {
 public:
  THiddenInput() {
    // Returns with FActive false when the console is not std::cin on a terminal, or when its mode
    // cannot be read; the destructor then restores nothing.
    if (&ConsoleIn() != &std::cin || ::isatty(STDIN_FILENO) != 1) return;
    if (::tcgetattr(STDIN_FILENO, &FSaved) != 0) return;
    termios hidden = FSaved;
    // Clearing ECHO hides the typed characters, while ECHONL still echoes the Enter, so the next
    // output starts on a new line.
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    // FActive is set only when the hidden mode took effect, so the destructor puts back only a
    // mode this object changed.
    FActive = ::tcsetattr(STDIN_FILENO, TCSANOW, &hidden) == 0;
  }
  ~THiddenInput() {
    if (FActive) ::tcsetattr(STDIN_FILENO, TCSANOW, &FSaved);
  }
  THiddenInput(const THiddenInput&) = delete;
  THiddenInput& operator=(const THiddenInput&) = delete;

 private:
  termios FSaved{};
  bool FActive = false;
};

bool ReadText(const TConsoleField& field, const std::string& prompt, std::string& input) {
  // Secret fields are read through ReadSecretConsole, so their text never shows.
  return field.secret ? ReadSecretConsole(prompt, input) : TFrennConsoleMenuItem::ReadConsole(prompt, input);
}

void EditText(const TConsoleField& field, TFrennData& working) {
  TFrennConsoleMenuHeaderFunction header;
  if (!field.infoHeader.empty())
    header = [lines = field.infoHeader](TFrennConsoleMenu&, TFrennData*) { WriteLines(lines); };
  // The submenu's title is the field's subMenuCaption applied to the current working data when one
  // is given, else its plain label.
  TFrennConsoleMenu sub(field.subMenuCaption ? field.subMenuCaption(working) : field.label, "Selection",
                        header, nullptr, nullptr, false, nullptr);
  sub.AddItem(
      field.changeCaption,
      [&field](TFrennConsoleMenuItem&, TFrennData* data, TFrennData*, bool& exit, std::string& msg,
               TFrennConsoleMenuItem*&) {
        // The member changes only when the read succeeds; a failed read keeps the old value.
        // Either way exit closes the submenu after this one action.
        if (ReadText(field, field.changePrompt, msg)) data->SetStringValue(field.member, msg);
        exit = true;
      },
      &working);
  sub.AddItem(
      field.clearCaption,
      [&field](TFrennConsoleMenuItem&, TFrennData* data, TFrennData*, bool& exit, std::string&,
               TFrennConsoleMenuItem*&) {
        data->SetStringValue(field.member, "");
        exit = true;
      },
      &working);
  sub.Display(false);
}

void EditInteger(const TConsoleField& field, TFrennData& working, std::string& msg) {
  int value = 0;
  // The current value is passed as the default, with rangeStart..rangeEnd as the allowed range;
  // the member is written only when ReadConsole returns true.
  if (TFrennConsoleMenuItem::ReadConsole(field.prompt, msg, working.AsInteger(field.member), field.rangeStart,
                                         field.rangeEnd, value, false))
    working.SetIntValue(field.member, value);
}

void EditYesNo(const TConsoleField& field, TFrennData& working, std::string& msg) {
  bool value = false;
  if (TFrennConsoleMenuItem::ReadConsole(field.prompt, msg, working.AsBool(field.member), "y", "n", value,
                                         false))
    working.SetBoolValue(field.member, value);
}

void EditChoice(const TConsoleField& field, TFrennConsoleMenuItem& item, TFrennData& working) {
  // The menu holding this item is captured before the submenu runs, so a chained field can find
  // its next item there.
  TFrennConsoleMenu* holder = item.Parent();
  TFrennConsoleMenu sub(
      field.subMenuCaption ? field.subMenuCaption(working) : field.label, field.prompt, nullptr,
      [&field, holder](TFrennConsoleMenuItem& chosen, TFrennData* data, TFrennData*, bool& exit, std::string&,
                       TFrennConsoleMenuItem*& next) {
        // The chosen item's Value is converted with atoi, so a key that is not a number stores 0.
        data->SetIntValue(field.member, std::atoi(chosen.Value().c_str()));
        exit = true;
        // With chainTo set, next points at that item of the holding menu; an empty chainTo or no
        // holder leaves next unchanged.
        if (!field.chainTo.empty() && holder != nullptr) next = holder->GetMenuItem(field.chainTo);
      },
      nullptr, false, nullptr);
  // The choices are computed from the working data each time, so they can depend on fields edited
  // earlier.
  for (const TConsoleChoice& choice : field.choices(working))
    sub.AddItem(choice.key, choice.caption, TFrennConsoleMenuItemFunction(), &working);
  sub.Display(false);
}

}  // namespace

TFrennConsoleMenuItem* AddFieldItem(TFrennConsoleMenu& menu, const TConsoleField& field,
                                    TFrennData& working) {
  // Without menu data there is nothing to compare against, so the caption is just the label.
  TFrennData* reference = menu.Data();
  const std::string caption = reference != nullptr ? FieldCaption(field, working, *reference) : field.label;
  // The field lives in a static table, so the action may keep a reference to it.
  return menu.AddItem(
      caption,
      [&field](TFrennConsoleMenuItem& item, TFrennData* data, TFrennData* prevData, bool&, std::string& msg,
               TFrennConsoleMenuItem*&) {
        // An item with no data has nothing to edit and keeps its caption.
        if (data == nullptr) return;
        switch (field.kind) {
          case K::fkText:
            EditText(field, *data);
            break;
          case K::fkInteger:
            EditInteger(field, *data, msg);
            break;
          case K::fkYesNo:
            EditYesNo(field, *data, msg);
            break;
          case K::fkChoice:
            EditChoice(field, item, *data);
            break;
        }
        // The caption is recomputed against prevData after the edit, so it reflects the new value.
        if (prevData != nullptr) item.SetName(FieldCaption(field, *data, *prevData));
      },
      &working);
}

void AddFieldItems(TFrennConsoleMenu& menu, const std::vector<TConsoleField>& fields, TFrennData& working) {
  for (const TConsoleField& field : fields) AddFieldItem(menu, field, working);
}

bool ReadSecretConsole(const std::string& prompt, std::string& input) {
  // The echo stays off only for this one read; the destructor restores it when ReadConsole
  // returns.
  THiddenInput hidden;
  return TFrennConsoleMenuItem::ReadConsole(prompt, input);
}

bool ConfirmConsole(const std::string& prompt) {
  std::string answer;
  TFrennConsoleMenuItem::ReadConsole(prompt, answer);
  // Only an exact "Y" confirms; "y", an empty answer or a failed read all count as no.
  return answer == "Y";
}

std::string ChooseConsole(const std::string& caption, const std::string& prompt,
                          const std::vector<TConsoleChoice>& choices) {
  // chosenKey stays empty unless an item's action ran before the menu ended.
  std::string chosenKey;
  TFrennConsoleMenu menu(
      caption, prompt, nullptr,
      [&chosenKey](TFrennConsoleMenuItem& item, TFrennData*, TFrennData*, bool& exit, std::string&,
                   TFrennConsoleMenuItem*&) {
        chosenKey = item.Value();
        exit = true;
      },
      nullptr, false, nullptr);
  for (const TConsoleChoice& choice : choices)
    menu.AddItem(choice.key, choice.caption, TFrennConsoleMenuItemFunction());
  menu.Display(true);
  return chosenKey;
}

void WriteLines(const std::vector<std::string>& lines) {
  std::ostream& out = ConsoleOut();
  // Each line ends with "\n" and nothing is flushed here.
  for (const std::string& line : lines) out << line << "\n";
}

}  // namespace orvex
