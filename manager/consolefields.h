#pragma once

// The fields that the Server Manager's menus edit, as data: one TConsoleField per field says which member
// of the record it edits, with which kind of editor (text, integer, yes/no, choice), with which prompts
// and sub-menus, and how its item is captioned. The editors themselves (consoleeditors.h) run these
// descriptions on the console; everything here is plain text work that needs no terminal.
//
// Captions follow the working copy: while the field's value in the working copy differs from the reference
// copy (the values as loaded), the item reads "<label> (<value>)", otherwise just "<label>". Texts compare
// exactly, numbers and Booleans by value. Secret fields (passwords) show "********" in place of a non-empty
// value, in captions and in headers alike; an empty value shows as empty.
//
// Threads: the Server Manager's main thread (the data trees are not shared).

#include <functional>
#include <string>
#include <vector>

namespace orvex {

class TFrennData;

enum class TConsoleFieldKind { fkText, fkInteger, fkYesNo, fkChoice };

// One entry of a choice sub-menu: the key the operator types, and its caption.
struct TConsoleChoice {
  std::string key;
  std::string caption;
};

struct TConsoleField {
  std::string label;   // the plain item caption
  std::string member;  // the record's member
  TConsoleFieldKind kind = TConsoleFieldKind::fkText;
  bool secret = false;  // typed without echo, shown masked

  // Text and choice: the sub-menu's caption (it may show the working copy, e.g. the server's name).
  std::function<std::string(TFrennData& working)> subMenuCaption;
  // Text: the change item with its prompt, the clear item, and the info lines under the sub-menu caption.
  std::string changeCaption;
  std::string changePrompt;
  std::string clearCaption;
  std::vector<std::string> infoHeader;
  // Integer and yes/no: the prompt; choice: the sub-menu's prompt.
  std::string prompt;
  // Integer: the accepted range.
  int rangeStart = 0;
  int rangeEnd = 0;
  // Choice: the entries (they may depend on the working copy, e.g. the qualities of the chosen codec).
  std::function<std::vector<TConsoleChoice>(TFrennData& working)> choices;
  // Choice: after a choice, the item of the same menu whose caption begins with this text runs next.
  std::string chainTo;
  // The value shown in the changed caption; unset: the text, the number, or "On"/"Off".
  std::function<std::string(TFrennData& working)> show;
};

std::string OnOff(bool value);
// "********" for a non-empty secret, "" for an empty one.
std::string MaskSecret(const std::string& value);

// Whether the field's value differs between the working and the reference copy.
bool FieldChanged(const TConsoleField& field, TFrennData& working, TFrennData& reference);
// The value of the field as its changed caption shows it (masked for a secret).
std::string FieldShownValue(const TConsoleField& field, TFrennData& working);
// The item caption under the caption rule above.
std::string FieldCaption(const TConsoleField& field, TFrennData& working, TFrennData& reference);
// The field of that label in a list; nullptr when none.
const TConsoleField* FindField(const std::vector<TConsoleField>& fields, const std::string& label);

// Choice lists.
std::vector<TConsoleChoice> RelayTypeChoices();
std::vector<TConsoleChoice> CodecChoices();
std::vector<TConsoleChoice> CodecQualityChoices(int codec);
std::vector<TConsoleChoice> LogLevelChoices();

// The fifteen fields of a game server, in the order of its edit menu.
const std::vector<TConsoleField>& ServerFields();
// The fields of the settings menus, in menu order.
const std::vector<TConsoleField>& CredentialsFields();
const std::vector<TConsoleField>& AudioChatFields();
const std::vector<TConsoleField>& AdminServerFields();
const std::vector<TConsoleField>& LogSettingsFields();

// Header lines (without line ends) of a server's edit menu and of the wizard's verify menu.
std::vector<std::string> ServerDetailsLines(TFrennData& server);
// Header lines of the settings menus.
std::vector<std::string> CredentialsHeaderLines(TFrennData& settings);
std::vector<std::string> AudioChatHeaderLines(TFrennData& settings);
std::vector<std::string> AdminServerHeaderLines(TFrennData& settings);
std::vector<std::string> LogSettingsHeaderLines(TFrennData& settings);

// The caption of a server in the game servers list, from its list entry (name, ID and the status members:
// Online with its counts, Probed when only its game port was asked, StatusUnknown when nothing answered).
std::string ServerStatusCaption(TFrennData& entry);

}  // namespace orvex
