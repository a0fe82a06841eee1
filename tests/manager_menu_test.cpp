// The console menu framework, driven through string streams in place of the console.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "foundation/FrennData.h"
#include "manager/FrennConsoleMenu.h"

namespace orvex {
namespace {

// Points the console at an input text and a captured output for one test.
class ManagerConsoleMenuTest : public ::testing::Test {
 protected:
  // clear() resets the end-of-file and fail flags left by an earlier read, so a test can feed new
  // input after a prompt has used up the old input.
  void Input(const std::string& text) {
    in_.str(text);
    in_.clear();
    SetConsoleStreams(&in_, &out_);
  }
  std::string Output() const { return out_.str(); }
  // The streams are members of the fixture, so the console must stop pointing at them before they
  // are destroyed.
  void TearDown() override { SetConsoleStreams(nullptr, nullptr); }

  // The action appends its tag to log, which it holds by reference, so log must outlive every
  // Display of the menu. It sets exit to setExit each time it runs.
  static TFrennConsoleMenuItemFunction Record(std::string& log, const std::string& tag, bool setExit = false) {
    return [&log, tag, setExit](TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool& exit, std::string&,
                                TFrennConsoleMenuItem*&) {
      log += tag;
      exit = setExit;
    };
  }

  std::istringstream in_;
  std::ostringstream out_;
};

// Searching again from one past each hit counts overlapping matches as well.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ManagerConsoleMenuTest, DrawsItemsWithAutomaticKeysAndSeparator) {
  Input("\n");
  TFrennConsoleMenu menu("Main Menu", "Selection", nullptr, nullptr, nullptr, false, nullptr);
  std::string log;
  menu.AddItem("A", Record(log, "A"));
  menu.AddItem("-", TFrennConsoleMenuItemFunction());
  menu.AddItem("B", Record(log, "B"));
  menu.AddItem("  C  ", Record(log, "C"));
  // The title, the items, the leave hint and the prompt are printed once, and then the empty line
  // leaves the menu. Item names are trimmed, as "  C  " shows.
  menu.Display(false);
  EXPECT_EQ(Output(),
            "\n [Main Menu]\n\n"
            " [1] A\n"
            " ------------------\n"
            " [2] B\n"
            " [3] C\n"
            "\n"
            " Press ENTER to exit menu.\n\n"
            " Selection: ");
  // The separator takes no visible key: its key is a single NUL character, so A, B and C get keys
  // 1, 2 and 3.
  EXPECT_EQ(menu.Item(1)->Value(), std::string(1, '\0'));
}

TEST_F(ManagerConsoleMenuTest, AutomaticKeysRunOneToNineThenLowerThenUpperCase) {
  TFrennConsoleMenu menu("M", "P", nullptr, nullptr, nullptr, false, nullptr);
  // Forty items get keys 1 to 9, then a to z for items 9 to 34, then A onwards, so item 39 gets E.
  for (int i = 0; i < 40; ++i) menu.AddItem("item", TFrennConsoleMenuItemFunction());
  EXPECT_EQ(menu.Item(0)->Value(), "1");
  EXPECT_EQ(menu.Item(8)->Value(), "9");
  EXPECT_EQ(menu.Item(9)->Value(), "a");
  EXPECT_EQ(menu.Item(34)->Value(), "z");
  EXPECT_EQ(menu.Item(35)->Value(), "A");
  EXPECT_EQ(menu.Item(39)->Value(), "E");
  // NextKeyAfter just moves to the next character, so after Z comes '[' and not another letter.
  EXPECT_EQ(TFrennConsoleMenu::NextKeyAfter('Z'), '[');
  menu.Clear();
  // Clear also restarts the automatic keys at 1.
  EXPECT_EQ(menu.AddItem("again", TFrennConsoleMenuItemFunction())->Value(), "1");
}

TEST_F(ManagerConsoleMenuTest, KeysAreCaseSensitiveAndUnknownKeysRedraw) {
  // "a" does not match the item keyed "A", and "zz" matches nothing, so each redraws the menu. "A"
  // runs its action and the menu is drawn again. The empty line then leaves the menu.
  Input("a\nzz\nA\n\n");
  TFrennConsoleMenu menu("M", "Selection", nullptr, nullptr, nullptr, false, nullptr);
  std::string log;
  menu.AddItem("A", "upper", Record(log, "A"));
  menu.AddItem("b", "lower", Record(log, "b"));
  menu.Display(false);
  EXPECT_EQ(log, "A");
  EXPECT_EQ(Occurrences(Output(), " [M]"), 4u);  // a, zz and A each redraw; the empty line leaves
}

TEST_F(ManagerConsoleMenuTest, MustSelectRedrawsOnEmptyLineButLeavesAtEndOfInput) {
  Input("\n\n1\n");
  TFrennConsoleMenu menu("M", "Selection", nullptr, nullptr, nullptr, false, nullptr);
  std::string log;
  menu.AddItem("Pick", Record(log, "picked", true));
  // With Display(true) the menu must be answered: empty lines redraw it instead of leaving it. The
  // leave hint is not printed, and the menu closes only when the chosen action sets exit.
  menu.Display(true);
  EXPECT_EQ(log, "picked");
  EXPECT_EQ(Occurrences(Output(), " [M]"), 3u);
  EXPECT_EQ(Output().find("Press ENTER to exit menu."), std::string::npos);

  // A menu that must be answered still ends when the input ends.
  Input("\n");
  out_.str("");
  // The one empty line redraws the menu and the input then ends, so the menu is drawn twice and
  // leaves without running the action again.
  menu.Display(true);
  EXPECT_TRUE(ConsoleInputEnded());
  EXPECT_EQ(Occurrences(Output(), " [M]"), 2u);
  EXPECT_EQ(log, "picked");
}

TEST_F(ManagerConsoleMenuTest, ExitWithNextRunsTheChainThenLeaves) {
  Input("1\n");
  TFrennConsoleMenu menu("M", "Selection", nullptr, nullptr, nullptr, false, nullptr);
  std::string log;
  TFrennConsoleMenuItem* third = menu.AddItem("third", Record(log, "3"));
  // The middle item's exit flag is not looked at because it runs as part of a chain; only its next
  // pointer counts.
  TFrennConsoleMenuItem* second = menu.AddItem(
      "second", [&](TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool& exit, std::string&,
                    TFrennConsoleMenuItem*& next) {
        log += "2";
        exit = false;  // not looked at in a chain
        next = third;
      });
  menu.InsertItem(0, "first", [&](TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool& exit, std::string&,
                                  TFrennConsoleMenuItem*& next) {
    log += "1";
    exit = true;
    next = second;
  });
  // The inserted item took the next automatic key (3) but stands first.
  EXPECT_EQ(menu.Item(0)->Value(), "3");
  // This input replaces the "1" fed above, so key 3 picks the inserted first item, and the chain
  // 1, 2, 3 runs from that one selection. Since first set exit, the menu is drawn only once.
  Input("3\n");
  menu.Display(false);
  EXPECT_EQ(log, "123");
  EXPECT_EQ(Occurrences(Output(), " [M]"), 1u);
}

TEST_F(ManagerConsoleMenuTest, NextIsIgnoredWithoutExit) {
  Input("1\n\n");
  TFrennConsoleMenu menu("M", "Selection", nullptr, nullptr, nullptr, false, nullptr);
  std::string log;
  TFrennConsoleMenuItem* other = menu.AddItem("other", Record(log, "other"));
  // Here "1" is the item's own key. With exit left false the next pointer is dropped, so "other"
  // never runs and the empty line then leaves.
  menu.InsertItem(0, "1", "go", [&](TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool&, std::string&,
                                    TFrennConsoleMenuItem*& next) {
    log += "go";
    next = other;
  });
  menu.Display(false);
  EXPECT_EQ(log, "go");
}

// An action that throws never takes the Server Manager down: the screen says which item failed and why,
// the menu stays, and a chain it started does not run on.
TEST_F(ManagerConsoleMenuTest, AnActionThatThrowsIsReportedAndTheMenuStays) {
  TFrennConsoleMenu menu("Menu", "Selection", nullptr, nullptr, nullptr, false, nullptr);
  std::string log;
  TFrennConsoleMenuItem* chained = menu.AddItem("never", Record(log, "chained"));
  menu.AddItem("Save Changes", [chained](TFrennConsoleMenuItem&, TFrennData*, TFrennData*, bool& exit,
                                         std::string&, TFrennConsoleMenuItem*& next) {
    exit = true;
    next = chained;
    throw std::runtime_error("the file could not be written");
  });
  menu.AddItem("After", Record(log, "after"));
  // The menu is drawn for "2", again after the failure is reported, and again after "3" runs
  // After, which makes three draws. The chained item never runs even though exit and next were set
  // before the throw.
  Input("2\n3\n\n");
  menu.Display(false);
  EXPECT_NE(Output().find("\nSave Changes failed: the file could not be written\n"), std::string::npos)
      << Output();
  EXPECT_EQ(log, "after");
  EXPECT_EQ(Occurrences(Output(), " [Menu]"), 3u);
}

TEST_F(ManagerConsoleMenuTest, DataHeaderCaptionFunctionsAndSubMenus) {
  // The input opens Edit, then the submenu via 2, then leaves the submenu and the top menu with
  // the two empty lines.
  Input("1\n2\n\n\n");
  auto* menuData = new TFrennData();
  menuData->SetStringValue("title", "Server 1");
  TFrennConsoleMenu sub("Sub", "Choice", nullptr, nullptr, nullptr, false, nullptr);
  std::string log;
  TFrennData* seenData = nullptr;
  TFrennData* seenPrev = nullptr;
  TFrennConsoleMenu menu(
      "Top", "Selection", [](TFrennConsoleMenu&, TFrennData* data) {
        ConsoleOut() << " Header: " << data->GetStringValue("title") << "\n";
      },
      [&](TFrennConsoleMenuItem&, TFrennData* data, TFrennData* prev, bool&, std::string&,
          TFrennConsoleMenuItem*&) {
        seenData = data;
        seenPrev = prev;
        log += "default;";
      },
      menuData, true,
      [](TFrennConsoleMenuItem&, const std::string& name, TFrennData* data) {
        return name + (data ? " (" + data->GetStringValue("v") + ")" : std::string());
      });
  auto* itemData = new TFrennData();
  itemData->SetStringValue("v", "x");
  menu.AddItem("Edit", TFrennConsoleMenuItemFunction(), itemData, true);
  menu.AddItem("More", &sub);
  menu.Display(false);
  EXPECT_EQ(log, "default;");
  EXPECT_EQ(seenData, itemData);
  EXPECT_EQ(seenPrev, menuData);
  const std::string out = Output();
  EXPECT_NE(out.find("\n [Top]\n\n Header: Server 1\n\n [1] Edit (x)\n [2] More\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" [Sub]"), std::string::npos);
}

TEST_F(ManagerConsoleMenuTest, OnGetItemsRefillsBeforeEachDraw) {
  Input("1\n1\n\n");
  TFrennConsoleMenu menu("M", "Selection", nullptr, nullptr, nullptr, false, nullptr);
  int draws = 0;
  std::string log;
  // The items are cleared before this callback runs for each draw, so the menu holds one item at
  // the end. The third draw shows "Draw 3" before the empty line leaves.
  menu.SetOnGetItems([&](TFrennConsoleMenu& m, TFrennData*) {
    ++draws;
    m.AddItem("Draw " + std::to_string(draws), Record(log, std::to_string(draws)));
  });
  menu.Display(false);
  EXPECT_EQ(log, "12");
  EXPECT_EQ(menu.Count(), 1);
  EXPECT_NE(Output().find(" [1] Draw 3\n"), std::string::npos);
}

TEST_F(ManagerConsoleMenuTest, GetMenuItemDeleteItemAndSetNameCond) {
  TFrennConsoleMenu menu("M", "P", nullptr, nullptr, nullptr, false, nullptr);
  menu.AddItem("Name", TFrennConsoleMenuItemFunction());
  TFrennConsoleMenuItem* save = menu.AddItem("Save Changes *", TFrennConsoleMenuItemFunction());
  // GetMenuItem matches a prefix of the name without regard to case. "Saved" is no prefix of "Save
  // Changes *", so it finds nothing.
  EXPECT_EQ(menu.GetMenuItem("save"), save);
  EXPECT_EQ(menu.GetMenuItem("SAVE CHANGES *"), save);
  EXPECT_EQ(menu.GetMenuItem("Saved"), nullptr);
  // SetNameCond uses the first name when the condition is true and the second one when it is
  // false.
  save->SetNameCond(false, "Save Changes *", "Save Changes");
  EXPECT_EQ(save->Name(), "Save Changes");
  save->SetNameCond(true, "Save Changes *", "Save Changes");
  EXPECT_EQ(save->Name(), "Save Changes *");
  TFrennConsoleMenu other("O", "P", nullptr, nullptr, nullptr, false, nullptr);
  TFrennConsoleMenuItem* foreign = other.AddItem("x", TFrennConsoleMenuItemFunction());
  // Deleting an item that belongs to another menu changes neither menu.
  menu.DeleteItem(foreign);
  EXPECT_EQ(menu.Count(), 2);
  menu.DeleteItem(save);
  EXPECT_EQ(menu.Count(), 1);
  EXPECT_EQ(other.Count(), 1);
}

TEST_F(ManagerConsoleMenuTest, TextPromptTrims) {
  Input("  hello world \t\n   \n");
  std::string input;
  // Leading and trailing spaces and tabs are trimmed. A line of only spaces counts as no answer,
  // so the second read returns false.
  EXPECT_TRUE(TFrennConsoleMenuItem::ReadConsole("Name", input));
  EXPECT_EQ(input, "hello world");
  EXPECT_FALSE(TFrennConsoleMenuItem::ReadConsole("Name", input));
  EXPECT_EQ(Output(), "\n Name: \n Name: ");
}

TEST_F(ManagerConsoleMenuTest, IntegerPrompt) {
  Input("70000\nabc\n12x\n0\n8080\n");
  std::string input;
  int port = 9660;
  // The prompt shows the range and the default, and repeats until a value in range is given. 70000
  // and 0 are out of range, while "abc" and "12x", which has trailing text, are invalid entries.
  EXPECT_TRUE(TFrennConsoleMenuItem::ReadConsole("Port", input, 9660, 1, 65535, port, false));
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(Output(),
            "\n Port (1..65535) [9660]: \nValue outside of specified range!\n"
            "\n Port (1..65535) [9660]: \nInvalid entry!\n"
            "\n Port (1..65535) [9660]: \nInvalid entry!\n"
            "\n Port (1..65535) [9660]: \nValue outside of specified range!\n"
            "\n Port (1..65535) [9660]: ");
}

TEST_F(ManagerConsoleMenuTest, IntegerPromptEmptyAnswerAndNoValueOutOfRange) {
  std::string input;
  int value = 5;
  Input("\n");
  // With the last argument true an empty answer takes the default 3.
  EXPECT_TRUE(TFrennConsoleMenuItem::ReadConsole("Level", input, 3, 0, 3, value, true));
  EXPECT_EQ(value, 3);
  // Out of range, then the operator gives up: the output keeps its old value.
  Input("9\n\n");
  value = 2;
  // With the last argument false an empty answer gives up: the read fails and value keeps 2
  // despite the rejected 9.
  EXPECT_FALSE(TFrennConsoleMenuItem::ReadConsole("Level", input, 3, 0, 3, value, false));
  EXPECT_EQ(value, 2);
  // Out of range, then the input ends.
  Input("-1\n");
  EXPECT_FALSE(TFrennConsoleMenuItem::ReadConsole("Level", input, 3, 0, 3, value, true));
  EXPECT_EQ(value, 2);
  EXPECT_TRUE(ConsoleInputEnded());
}

TEST_F(ManagerConsoleMenuTest, YesNoPrompt) {
  Input("Y\nyes\nn\n");
  std::string input;
  bool enable = true;
  // The answer must match "y" or "n" exactly, so "Y" and "yes" are rejected, and "n" sets false.
  EXPECT_TRUE(TFrennConsoleMenuItem::ReadConsole("Enable", input, true, "y", "n", enable, false));
  EXPECT_FALSE(enable);
  EXPECT_EQ(Output(),
            "\n Enable (y/n) [y]: \nInvalid entry!\n"
            "\n Enable (y/n) [y]: \nInvalid entry!\n"
            "\n Enable (y/n) [y]: ");
  Input("\n\n");
  // With the last argument true the empty line keeps the current answer, false. With false the
  // next empty line makes the read fail and leaves enable as it was.
  EXPECT_TRUE(TFrennConsoleMenuItem::ReadConsole("Enable", input, false, "y", "n", enable, true));
  EXPECT_FALSE(enable);
  enable = true;
  EXPECT_FALSE(TFrennConsoleMenuItem::ReadConsole("Enable", input, false, "y", "n", enable, false));
  EXPECT_TRUE(enable);
  // At the end of the input the prompt gives up even where the current value would do.
  Input("");
  EXPECT_FALSE(TFrennConsoleMenuItem::ReadConsole("Enable", input, false, "y", "n", enable, true));
}

TEST_F(ManagerConsoleMenuTest, Pause) {
  Input("\n\n");
  TFrennConsoleMenu menu("M", "P", nullptr, nullptr, nullptr, false, nullptr);
  // A blank text falls back to the usual "Press ENTER to continue..." line, while "Done." is shown
  // as given. Each pause takes one input line.
  menu.Pause("  ");
  menu.Pause("Done.");
  EXPECT_EQ(Output(), "\nPress ENTER to continue...\n\nDone.\n");
}

}  // namespace
}  // namespace orvex
