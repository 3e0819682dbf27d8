/*
 * Checks the metadata outline against the JSON reader it stands in for, by running both on the
 * same texts. Tables of small documents fix which texts each of the two takes and which account
 * spans come out in which order; a run of random byte edits then compares outline and parsed tree
 * value by value. The rule behind the tests goes one way: the outline may refuse a text the reader
 * takes, but must not take one the reader refuses. ReaderTakes gives the reader's verdict and
 * AccountTexts turns spans back into text. The tests share no state, so they can run in any order.
 */
#include "plugin/addon/internal/metadata_outline.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace TarvoBackup {
namespace {

// Whether the reader takes the whole text; past its depth limit it throws.
bool ReaderTakes(const std::string& text) {
  // The parsed tree is thrown away, as only the verdict counts. The null last argument means that
  // no error text is wanted.
  Json::Value value;
  try {
    return NewMetadataReader()->parse(text.data(), text.data() + text.size(), &value, nullptr);
  } catch (const std::exception&) {
    // A text nested too deeply ends in an exception, not in a false return. Turning it into false
    // lets the tables hold such a text as an ordinary refused row.
    return false;
  }
}

// An array's first string: `count` escapes, every other one an escaped quote.
std::string EscapedRun(int count) {
  // The array is left open so that a caller can add what follows. EscapedRun(2) gives an open
  // bracket and a string of two escapes, \n and \", with its closing quote. With an even count the
  // last escape is an escaped quote, which a scan must not take for the end of the string.
  std::string text = "[\"";
  for (int i = 0; i < count; ++i) text += i % 2 == 0 ? "\\n" : "\\\"";
  return text + "\"";
}

// The spans are offsets into the text that was outlined, so they are cut from that same string. A
// refused text gives an empty list, which looks like a document without accounts; callers check
// `parsed` separately.
std::vector<std::string> AccountTexts(const std::string& text) {
  std::vector<std::string> texts;
  for (const TextSpan& span : OutlineMetadata(text).accounts) {
    texts.push_back(text.substr(span.begin, span.end - span.begin));
  }
  return texts;
}

// Whatever the outline takes, the reader takes too, or an account could fail half-way through the
// tree; and it takes what the reader takes, but for a few odd forms no writer makes.
TEST(MetadataOutline, TakesTheDocumentsTheReaderTakes) {
  // The reader throws when it meets a value 1,000 levels below the root.
  const std::string deepest = std::string(999, '[') + "1" + std::string(999, ']');
  // One bracket more than `deepest`: the 1 now lies 1,000 levels below the root instead of 999, so
  // the two rows sit on either side of the limit.
  const std::string too_deep = std::string(1000, '[') + "1" + std::string(1000, ']');
  // One `taken` serves both parsers, so a row belongs here only if they agree. Rows with a NUL
  // byte give their length, as the literal would otherwise end at the NUL: 8 bytes for the string
  // row, 5 for the one outside strings. The row cut with substr(0, 22) keeps the 2 opening bytes
  // and 10 escapes of 2 bytes, and so loses just the closing quote. Rows whose `taken` calls
  // ReaderTakes ask only that the outline agrees with the linked reader, whatever its verdict.
  struct Case {
    const char* label;
    std::string text;
    bool taken;
  } const cases[] = {
      {"empty", "", false},
      {"spaces only", " \t\r\n", false},
      {"object", R"({"accounts": {"a": {"id": "a", "n": [1, -2, 3.5e+2, true, false, null]}}})",
       true},
      {"a scalar root", "7", true},
      {"a string root", R"("x")", true},
      {"anything after the root", R"({"accounts": {}} trailing [ garbage)", true},
      {"comments where a value may start",
       "/* a */ {// b\n \"accounts\": /* c */ [ /* d */ 1 /* e */, // f\n 2 ] /* g */ } // h",
       true},
      {"unclosed comment", R"({"a": 1 /* })", false},
      {"comment of one slash", R"({"a": / 1})", false},
      {"unclosed object", R"({"accounts": {)", false},
      {"unclosed array", "[1, 2", false},
      {"unclosed string", R"({"a": "b})", false},
      {"escaped quote", R"({"a": "b\"c"})", true},
      {"every escape", R"(["\" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00"])", true},
      {"bad escape", R"(["\q"])", false},
      {"short unicode escape", R"(["\u12"])", false},
      {"lone high surrogate", R"(["\ud83d"])", false},
      {"escape at the end", "[\"\\", false},
      {"escaped quotes among many escapes", EscapedRun(2000) + R"(, "x\"")" + "]", true},
      {"an escaped quote that ends the text", EscapedRun(10).substr(0, 22), false},
      {"raw control bytes and NUL in a string", std::string("[\"a\x01\0b\"]", 8), true},
      {"missing colon", R"({"a" 1})", false},
      {"missing comma", R"({"a": 1 "b": 2})", false},
      {"array missing comma", "[1 2]", false},
      {"name not a string", R"({a: 1})", false},
      {"number name", R"({1: 1})", false},
      {"single quotes", "['a']", false},
      {"true misspelt", "[tru]", false},
      {"null at the end", "[nul", false},
      {"NaN", "[NaN]", false},
      {"minus infinity", "[-Infinity]", false},
      {"leading zeros", "[007]", true},
      {"a long integer", "[123456789012345678901234567890]", true},
      {"a fraction without digits", "[1.]", ReaderTakes("[1.]")},
      {"a lone minus", "[-]", ReaderTakes("[-]")},
      {"an exponent out of range", "[1e999]", ReaderTakes("[1e999]")},
      {"NUL outside strings", std::string("[1,\0]", 5), false},
      {"a value 999 levels down", deepest, true},
      {"a value 1,000 levels down", too_deep, false},
      {"a BOM", "\xEF\xBB\xBF{\"accounts\": []}", true},
      {"a BOM not at the start", " \xEF\xBB\xBF{}", false},
      {"a plus sign", "[+1]", true},
      {"a comment before a colon", R"({"a" /* c */ : 1})", false},
      {"a comment in an empty array", "[ /* c */ ]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(OutlineMetadata(c.text).parsed, c.taken);
    // Checking the reader too proves the table itself: if the JSON library changes its rules, this
    // line fails and not only the comparison with the outline.
    EXPECT_EQ(ReaderTakes(c.text), c.taken);
  }
}

// Forms the reader lets pass that no JSON writer makes: refusing them costs the tree of a document
// nobody writes, while taking one the reader refuses would fail the freeze half-way. A trailing
// comma in an array is no such form: a hand-edited document has them.
TEST(MetadataOutline, TakesTrailingArrayCommasButRefusesTheReadersOddLeniencies) {
  // Two expected verdicts, because here the parsers may differ. The allowed difference is a true
  // `reader_takes` with a false `outline_takes`, as for the trailing comma in an object; a row the
  // other way round would break the outline's promise.
  struct Case {
    const char* label;
    std::string text;
    bool reader_takes;
    bool outline_takes;
  } const cases[] = {
      {"a trailing comma in an array", "[1,]", true, true},
      {"spaces after the comma", "[1, \n\t]", true, true},
      {"nested arrays", "[[1,], [2],]", true, true},
      {"a comment after the comma", "[1, /* c */ ]", false, false},
      {"a line comment after the comma", "[1, // c\n]", false, false},
      {"a comment before the comma", "[1 /* c */ ,]", true, true},
      {"a comma alone", "[,]", false, false},
      {"two commas", "[1,,]", false, false},
      {"a trailing comma in an object", R"({"a": 1,})", true, false},
      {"a comment standing for a comma", R"({"a": 1 /* c */ 5 "b": 2})", true, false},
      {"a comment before a colon", R"({"a" /* c */ : 1})", false, false},
      {"a comment in an empty array", "[ /* c */ ]", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ReaderTakes(c.text), c.reader_takes);
    EXPECT_EQ(OutlineMetadata(c.text).parsed, c.outline_takes);
  }
}

// The order matters because it has to match a walk over the reader's tree. In the first row the
// names sort by byte as A, a, ab, b, so the values come out as {"x": 4}, 1, [3], 2, although b is
// written first. For equal names the later value wins but takes the name's sorted place.
TEST(MetadataOutline, ListsAccountsAsTheReadersTreeDoes) {
  struct Case {
    const char* label;
    std::string text;
    bool has_accounts;
    std::vector<std::string> accounts;
  } const cases[] = {
      {"members by name",
       R"({"accounts": {"b": 2, "a": 1, "ab": [3], "A": {"x": 4}}})",
       true,
       {R"({"x": 4})", "1", "[3]", "2"}},
      {"the last of equal names, at its name's place",
       R"({"accounts": {"b": "first", "a": 1, "b": "second"}})",
       true,
       {"1", R"("second")"}},
      {"escaped names sort by what they decode to",
       R"({"accounts": {"b": 2, "\u0061": 1, "c": 3}})",
       true,
       {"1", "2", "3"}},
      {"a NUL inside a name", R"({"accounts": {"a\u0000b": 2, "a": 1}})", true, {"1", "2"}},
      {"a trailing comma after the last account",
       R"({"accounts":[{"id":"a"},]})",
       true,
       {R"({"id":"a"})"}},
      {"a trailing comma inside an account",
       R"({"accounts": [{"id": "a", "dbs": [{"name": "d"},]}, ]})",
       true,
       {R"({"id": "a", "dbs": [{"name": "d"},]})"}},
      {"array elements in order",
       R"({"accounts": [{"id": "z"}, 1, {"id": "y"}]})",
       true,
       {R"({"id": "z"})", "1", R"({"id": "y"})"}},
      {"the last accounts member",
       R"({"accounts": [1], "x": 0, "accounts": {"k": 2}})",
       true,
       {"2"}},
      {"accounts of another type list nothing", R"({"accounts": "text"})", true, {}},
      {"null accounts", R"({"accounts": null})", true, {}},
      {"accounts nested deeper do not count", R"({"x": {"accounts": [1]}})", false, {}},
      {"a name with a NUL is another name", R"({"accounts\u0000": [1]})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const MetadataOutline outline = OutlineMetadata(c.text);
    // A refused text would leave the other fields at their defaults, and rows that expect no
    // accounts could then pass for the wrong reason.
    ASSERT_TRUE(outline.parsed);
    EXPECT_TRUE(outline.root_is_object);
    EXPECT_EQ(outline.has_accounts, c.has_accounts);
    EXPECT_EQ(AccountTexts(c.text), c.accounts);
  }
}

// Byte edits of a small document: each outline the reader must agree with, value for value, since
// the tree trusts it.
TEST(MetadataOutline, AgreesWithTheReaderOnEditedDocuments) {
  // The seed packs in what the outline must track: a repeated name "b", an escape in a string, an
  // escaped quote, both comment styles, nested values and a second member after the accounts. A
  // few edits can therefore move, join or break many kinds of token.
  const std::string seed =
      "{\"accounts\": {\"b\": {\"id\": \"b\", \"dbs\": [{\"name\": \"d\\u00e9\"}], \"gid\": 1e3},"
      " \"a\": [1, -2.5, true, null], /* c */ \"b\": {\"id\": \"b2\"}}, // x\n"
      " \"more\": [\"\\\"q\"]}";
  // Mostly bytes that mean something to a JSON parser: brackets, quotes, comment and number
  // characters and the letters of true, false and null. Random bytes from the full range would
  // mostly give texts refused at once.
  const std::string alphabet = "{}[],:\"\\/*-+.eE0123456789 \ntrufalsn\x01\xEF";
  // The fixed seed gives the same documents in each run, so a failure can be repeated. Results are
  // reduced with % because the standard fixes this engine's output but not that of its
  // distributions.
  std::mt19937 random(76);
  int taken = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = seed;
    for (int edit = 1 + static_cast<int>(random() % 3); edit > 0; --edit) {
      // The position may equal the size, which lets an insertion append. Erasing and replacing
      // have no byte there, so they check the position first and the edit then does nothing.
      const std::size_t at = random() % (text.size() + 1);
      const char byte = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, byte);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = byte;
      }
    }
    SCOPED_TRACE(text);
    const MetadataOutline outline = OutlineMetadata(text);
    // Refusal is allowed, so such a text is not compared. The count of the taken ones shows at the
    // end that enough were left to test.
    if (!outline.parsed) continue;
    ++taken;
    Json::Value root;
    ASSERT_TRUE(NewMetadataReader()->parse(text.data(), text.data() + text.size(), &root, nullptr));
    ASSERT_EQ(outline.root_is_object, root.isObject());
    if (!root.isObject()) continue;
    // This must come before root["accounts"] below: on a non-const object that look-up adds a null
    // member when the name is absent, and isMember would then be true.
    ASSERT_EQ(outline.has_accounts, root.isMember("accounts"));
    std::vector<Json::Value> expected;
    // The loop walks an object's members by name and an array's by index, the order the outline
    // promises. A null or scalar gives no turns, which matches an empty list of spans.
    for (const Json::Value& account : root["accounts"]) expected.push_back(account);
    ASSERT_EQ(outline.accounts.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const TextSpan span = outline.accounts[i];
      Json::Value account;
      // Each span is parsed alone, as the second pass does it. The reader ignores what follows a
      // value, so this shows that a span starts at its account and holds it whole; the exact ends
      // are fixed by the table that uses AccountTexts.
      ASSERT_TRUE(NewMetadataReader()->parse(text.data() + span.begin, text.data() + span.end,
                                             &account, nullptr));
      EXPECT_EQ(account, expected[i]);
    }
  }
  // The edits are not all fatal: the agreement is tested on documents of every shape.
  EXPECT_GT(taken, 100);
}

// The string root spells the member's name, to show that `has_accounts` needs a member of a root
// object and not just the word in the text.
TEST(MetadataOutline, RootOfAnotherTypeIsMarked) {
  for (const std::string text : {"[1]", "null", R"("accounts")"}) {
    SCOPED_TRACE(text);
    const MetadataOutline outline = OutlineMetadata(text);
    EXPECT_TRUE(outline.parsed);
    EXPECT_FALSE(outline.root_is_object);
    EXPECT_FALSE(outline.has_accounts);
  }
}

}  // namespace
}  // namespace TarvoBackup
