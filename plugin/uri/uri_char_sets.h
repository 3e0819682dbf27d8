// The character sets of the URI lexer, built while the library loads and only read afterwards,
// so lexers on any thread share them without a lock. Membership is over UTF-16 code units; the
// lexer reads bytes, so only 0 to 255 are ever asked. The end of input is in no set.
#pragma once

#include <antlr/BitSet.hpp>

// "A"-"Z", "a"-"z" and every code unit from U+0080 up.
const antlr::BitSet& LetterSet();
// The characters of a path segment: space, "!", "$"-".", "0"-";", "=", "@"-"Z", "_", "a"-"z",
// "|", "~" and every code unit from U+0080 up.
const antlr::BitSet& PcharSet();
// "A"-"Z", "a"-"z".
const antlr::BitSet& AlphaSet();
// Space, "-", ".", "0"-"9", "A"-"Z", "_", "a"-"z", "~" and every code unit from U+0080 up.
const antlr::BitSet& UnreservedSet();
