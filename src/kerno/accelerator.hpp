#pragma once
// Keyboard accelerators as the shell spells them ("CommandOrControl+Shift+D"):
// one grammar for every backend, so a text that one desktop takes the other
// takes too, and means the same key combination.
//
//   accelerator = { modifier "+" } key
//   modifier    = CommandOrControl | CmdOrCtrl | CmdOrControl | CommandOrCtrl
//                 | Control | Ctrl                      (the Ctrl key)
//                 | Shift | Alt | Option | AltGr        (Alt)
//                 | Super | Meta | Command | Cmd        (the logo key)
//   key         = a letter or digit, KeyA..KeyZ, Digit0..Digit9, F1..F24,
//                 one of - = , . / \ ; ' ` [ ], or a key name (Space, Enter,
//                 Up, PageDown, Plus, ...; see the table in accelerator.cpp)
//
// Names compare without case, blanks are ignored, a modifier given twice
// counts once, and a final "++" is the plus key ("Ctrl++").
#include <cstdint>
#include <string>
#include <string_view>

#include "kerno/types.hpp"

namespace kerno {

enum class Modifier : std::uint8_t { Ctrl = 1, Shift = 2, Alt = 4, Super = 8 };

// A parsed accelerator. `key` is the key's canonical name: "A".."Z",
// "0".."9", "F1".."F24", or a name such as "Space", "PageDown", "Plus".
struct KeyCombination {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string key;

  bool has(Modifier m) const { return (modifiers & static_cast<std::uint8_t>(m)) != 0; }
  // "Ctrl+Shift+D": modifiers in the order Ctrl, Shift, Alt, Super, then the key.
  std::string text() const;
  bool operator==(const KeyCombination&) const = default;
};

// The key combination `text` names; the error reads
// "invalid accelerator \"<text>\": <why>".
Result<KeyCombination> parse_accelerator(std::string_view text);

}  // namespace kerno
