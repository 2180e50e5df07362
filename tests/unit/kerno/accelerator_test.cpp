// The accelerator grammar every backend shares.
#include <gtest/gtest.h>

#include "kerno/accelerator.hpp"

namespace {

using kerno::parse_accelerator;

// Each case pairs an input with the single text it must come out as. CommandOrControl, CmdOrCtrl
// and Control all fold to Ctrl, and AltGr and Option fold to Alt. Meta, Command and Cmd all fold
// to Super, and a modifier given twice is kept once. Prefixed names such as KeyA, Digit1 and
// ArrowUp lose their prefix.
TEST(Accelerator, ParsesToOneCanonicalCombination) {
  const std::pair<const char*, const char*> cases[] = {
      {"CommandOrControl+Shift+D", "Ctrl+Shift+D"},
      {"shift+cmdorctrl+d", "Ctrl+Shift+D"},  // modifier order does not matter
      {"CmdOrControl+CommandOrCtrl+Control+x", "Ctrl+X"},
      {"Alt+F4", "Alt+F4"},
      {"AltGr+Option+f24", "Alt+F24"},
      {"Super+KeyA", "Super+A"},
      {"Meta+Command+Cmd+Digit1", "Super+1"},
      {"Ctrl++", "Ctrl+Plus"},
      {"Control+=", "Ctrl+Equal"},
      {"Ctrl+-", "Ctrl+Minus"},
      {"Ctrl+/", "Ctrl+Slash"},
      {"Ctrl+`", "Ctrl+Backquote"},
      {"Ctrl+ArrowUp", "Ctrl+Up"},
      {"Option+PageDown", "Alt+PageDown"},
      {"Shift + Escape", "Shift+Escape"},
      {"Ctrl+Esc", "Ctrl+Escape"},
      {"Ctrl+Return", "Ctrl+Enter"},
      {"Ctrl+quote", "Ctrl+Quote"},
      {"F1", "F1"},
      {"7", "7"},
  };
  for (const auto& [in, want] : cases) {
    auto got = parse_accelerator(in);
    ASSERT_TRUE(got) << in << ": " << got.error();
    // text() lists modifiers in the fixed order Ctrl, Alt, Shift, Super, whatever order the input
    // used, so "shift+cmdorctrl+d" and "CommandOrControl+Shift+D" give the same text.
    EXPECT_EQ(got->text(), want) << in;
    // The canonical text reads back as the same combination.
    auto again = parse_accelerator(got->text());
    // Parsing the canonical text again must give an equal value, so text() is a fixed point of the
    // parser: "Ctrl++" gives "Ctrl+Plus", and "Ctrl+Plus" parses back to that same combination.
    ASSERT_TRUE(again) << want;
    EXPECT_EQ(*again, *got) << want;
  }
}

// Each message quotes the input and gives one reason. A lone "+" as the last part is the Plus key
// ("Ctrl++"), but a "+" followed by more parts is an empty part ("Ctrl++A"). Function keys stop at
// F24, so F0 and F25 are unknown keys, and an unknown modifier such as Hyper is also reported as
// an unknown key.
TEST(Accelerator, RefusesWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid accelerator \"\": empty"},
      {"Ctrl+", "invalid accelerator \"Ctrl+\": empty part"},
      {"+", "invalid accelerator \"+\": empty part"},
      {"Ctrl++A", "invalid accelerator \"Ctrl++A\": empty part"},
      {"Ctrl+Shift", "invalid accelerator \"Ctrl+Shift\": no key"},
      {"D+Ctrl", "invalid accelerator \"D+Ctrl\": modifier after the key"},
      {"Ctrl+A+B", "invalid accelerator \"Ctrl+A+B\": more than one key"},
      {"Ctrl+F25", "invalid accelerator \"Ctrl+F25\": unknown key \"F25\""},
      {"Ctrl+F0", "invalid accelerator \"Ctrl+F0\": unknown key \"F0\""},
      {"Ctrl+Foo", "invalid accelerator \"Ctrl+Foo\": unknown key \"Foo\""},
      {"Hyper+K", "invalid accelerator \"Hyper+K\": unknown key \"Hyper\""},
      {"Ctrl+KeyAB", "invalid accelerator \"Ctrl+KeyAB\": unknown key \"KeyAB\""},
      {"Ctrl+é", "invalid accelerator \"Ctrl+é\": unknown key \"é\""},
  };
  for (const auto& [in, want] : cases) {
    auto got = parse_accelerator(in);
    // ASSERT_FALSE ends the case before the error text is compared if a refused input parses after
    // all.
    ASSERT_FALSE(got) << in << " gave " << got->text();
    EXPECT_EQ(got.error(), want);
  }
}

}  // namespace
