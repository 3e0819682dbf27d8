/*
 * Checks the loader and the tree type by turning byte strings into trees and comparing a printed
 * form of them. Most tests go through `Load`, which wraps the bytes in an in-memory file and
 * returns the result, the printed tree and the reported position together. Tests that need the
 * tree or the file afterwards call `LoadXmlDocument` themselves. The binary cases are written out
 * byte by byte and also cover refusal, cut-off input and the nesting limit.
 */
#include "plugin/serialize/xml_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_object.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"

namespace {

std::string Narrow(const std::u16string& text) {
  std::string narrow;
  for (const char16_t c : text) {
    if (c < 0x80) {
      narrow.push_back(static_cast<char>(c));
    } else {
      // An escape takes six characters and the terminating zero, so 12 bytes leave room.
      char escaped[12];
      std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(c));
      narrow += escaped;
    }
  }
  return narrow;
}

// A compact form of a tree: name{attr=value,...}["text",child,"text",...].
std::string Dump(const XmlNode& node) {
  std::string dump = node.Name;
  if (!node.Attributes.empty()) {
    dump += "{";
    // The map iterates in name order, so the expected strings list attributes sorted, not in
    // document order.
    for (const auto& [name, value] : node.Attributes) {
      if (dump.back() != '{') dump += ",";
      dump += name + "=" + Narrow(value);
    }
    dump += "}";
  }
  // The first text is there even in an empty element, since the constructor of `XmlNode` creates
  // one; text `i + 1` then follows child `i`.
  dump += "[\"" + Narrow(node.Text[0]) + "\"";
  for (size_t i = 0; i < node.Children.size(); ++i) {
    // Every dumped tree thereby has its parent links checked too, although they do not show in the
    // string.
    EXPECT_EQ(node.Children[i]->Parent, &node);
    dump += "," + Dump(*node.Children[i]) + ",\"" + Narrow(node.Text[i + 1]) + "\"";
  }
  return dump + "]";
}

struct Loaded {
  bool ok;
  std::string dump;
  int32_t line;
  int32_t column;
};

// Dumps the tree after a failure as well, so that a test can check the part read so far; a null
// root gives an empty string. File and tree end with the call.
Loaded Load(const std::string& bytes) {
  buf_ifile<char> file(bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::unique_ptr<XmlNode> root;
  int32_t line = 0;
  int32_t column = 0;
  const bool ok = LoadXmlDocument(root, file, line, column);
  return {ok, root != nullptr ? Dump(*root) : "", line, column};
}

// Folding drops whitespace at the start and end of an element's content but keeps one space next
// to a child: `<a> <b/> <c/> </a>` has the texts "", " " and "". CDATA keeps its spaces, with
// `\r\n` turned into `\n`.
TEST(LoadXmlDocument, TextDocumentsToTrees) {
  const struct {
    std::string document;
    const char* dump;
  } kCases[] = {
      {"<a/>", "a[\"\"]"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>\xC3\xA9</a>", "a[\"\\u00E9\"]"},
      {"\xEF\xBB\xBF<a/>", "a[\"\"]"},
      {"<!-- c --> <?pi x?>\n<a/>\n<!-- after -->\n", "a[\"\"]"},
      {"<a>  x   y  </a>", "a[\"x y\"]"},
      {"<a> <b/> <c/> </a>", "a[\"\",b[\"\"],\" \",c[\"\"],\"\"]"},
      {"<a x='  p  q '/>", "a{x=p q}[\"\"]"},
      {"<a x=\"1\" y = 'it\"s'/>", "a{x=1,y=it\"s}[\"\"]"},
      {"<a xml:space='preserve'>  x  </a>", "a{xml:space=preserve}[\"  x  \"]"},
      {"<a xml:space='preserve'><b xml:space='default'> k </b></a>",
       "a{xml:space=preserve}[\"\",b{xml:space=default}[\" k \"],\"\"]"},
      {"<a><b xml:space='preserve'> k </b> z </a>",
       "a[\"\",b{xml:space=preserve}[\" k \"],\" z\"]"},
      {"<a>&lt;&gt;&amp;&apos;&quot;&#65;&#x41;</a>", "a[\"<>&'\"AA\"]"},
      {"<a>&#x1F600;</a>", "a[\"\\uD83D\\uDE00\"]"},
      {"<a>x &amp; y</a>", "a[\"x & y\"]"},
      {"<a><![CDATA[ <raw>\r\n\t]]x ]]></a>", "a[\" <raw>\n\t]]x \"]"},
      {"<a> <![CDATA[x]]></a>", "a[\"x\"]"},
      {"<a><b/> <![CDATA[x]]></a>", "a[\"\",b[\"\"],\" x\"]"},
      {"<!DOCTYPE a><a/>", "a[\"\"]"},
      {"<a:b c.d='1'><e-f/></a:b>", "a:b{c.d=1}[\"\",e-f[\"\"],\"\"]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.document);
    const Loaded loaded = Load(c.document);
    EXPECT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.dump, c.dump);
  }
}

TEST(LoadXmlDocument, FailuresReportWhereReadingStopped) {
  const struct {
    std::string document;
    int32_t line;
    int32_t column;
  } kCases[] = {
      {"", 1, 1},
      {"\t\x01", 1, 9},  // tab stops every 8 columns
      {"text<a/>", 1, 1},
      {"<a/><b/>", 1, 5},
      {"<a x='1' x='2'/>", 1, 10},
      {"<a>&#X41;</a>", 1, 4},
      {"<a>&#x110000;</a>", 1, 4},
      {"<!DOCTYPE a [ ]><a/>", 1, 13},
      {"<a></b>", 1, 4},
      {"<a>\n  <b>x\xFF</b></a>", 2, 7},
      {"<a>", 1, 4},
      {"<a x=1/>", 1, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.document);
    const Loaded loaded = Load(c.document);
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.line, c.line);
    EXPECT_EQ(loaded.column, c.column);
  }
}

// The unclosed chain would be refused in any case; what counts is that the call returns instead of
// exhausting the stack. The other two checks pin the limit itself: 256 nested elements load, and
// one more around them does not.
TEST(LoadXmlDocument, NestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<e>";
  EXPECT_FALSE(Load(deep).ok);

  std::string allowed;
  for (int i = 0; i < kMaxXmlDepth; ++i) allowed += "<e>";
  for (int i = 0; i < kMaxXmlDepth; ++i) allowed += "</e>";
  EXPECT_TRUE(Load(allowed).ok);
  EXPECT_FALSE(Load("<e>" + allowed + "</e>").ok);
}

// The document is about 349,000 bytes long, and the last child's attribute is compared to show
// that nothing was lost or shifted on the way.
TEST(LoadXmlDocument, ReadsAcrossBufferRefills) {
  std::string big = "<a>";
  for (int i = 0; i < 20000; ++i) big += "<b n='" + std::to_string(i) + "'>t</b>";
  big += "</a>";
  buf_ifile<char> file(big.data(), static_cast<uint32_t>(big.size()));
  std::unique_ptr<XmlNode> root;
  int32_t line = 0;
  int32_t column = 0;
  ASSERT_TRUE(LoadXmlDocument(root, file, line, column));
  // Fatal on a mismatch, because the next line indexes the last child.
  ASSERT_EQ(root->Children.size(), 20000u);
  EXPECT_EQ(root->Children[19999]->Attributes.at("n"), u"19999");
}

// `x` occurs twice and the first must win; `z` exists only below `y`, so it must not be found from
// the root.
TEST(XmlNode, FindChildSearchesDirectChildrenInOrder) {
  const std::string document = "<r><x k='1'/><y><z/></y><x k='2'/></r>";
  buf_ifile<char> file(document.data(), static_cast<uint32_t>(document.size()));
  std::unique_ptr<XmlNode> root;
  int32_t line = 0;
  int32_t column = 0;
  ASSERT_TRUE(LoadXmlDocument(root, file, line, column));
  ASSERT_NE(root->FindChild("x"), nullptr);
  EXPECT_EQ(root->FindChild("x")->Attributes.at("k"), u"1");
  EXPECT_EQ(root->FindChild("z"), nullptr);
}

// A byte string from a literal, embedded zeros included.
#define BYTES(literal) std::string(literal, sizeof(literal) - 1)

// Literals are split wherever a hex escape is followed by a character that is itself a hex digit:
// `\x01a` would be read as one escape. In version 2 a length word is twice the byte count, plus 1
// for raw bytes, so 4 announces the two bytes `v1` and 7 the three bytes `raw`.
TEST(BinaryXml, VersionOneAndTwoFixtures) {
  const struct {
    std::string document;
    const char* dump;
  } kCases[] = {
      {BYTES("BXML\x01\x00\x01\x01"
             "a\x00\x01\x00"),
       "a[\"\"]"},
      {BYTES("BXML\x02\x00\x01\x01"
             "a\x00\x00\x00"),
       "a[\"\"]"},
      // v1: name id 0 is an ordinary id and is reused without bytes (the first value of a
      // repeated attribute stays); two texts around one child.
      {BYTES("BXML\x01\x00"
             "\x01\x04root\x02\x00\x01k\x02v1\x00\x02v2\x02\x02t0"
             "\x05\x05"
             "child\x00\x01\x00"
             "\x02t1"),
       "root{k=v1}[\"t0\",child[\"\"],\"t1\"]"},
      // v2: attributes until id 0, a raw text dropped, a child, a UTF-8 text, the end marker.
      {BYTES("BXML\x02\x00"
             "\x01\x04root\x02\x01x\x04v1\x00"
             "\x07raw"
             "\x03\x01"
             "c\x00\x00\x00"
             "\x04\xC3\xA9\x00"),
       "root{x=v1}[\"\",c[\"\"],\"\\u00E9\"]"},
      // A name id 128 (varint 80 01); a repeated attribute keeps its first value.
      {BYTES("BXML\x02\x00\x80\x01\x01"
             "a\x02\x01k\x02"
             "1\x02\x02"
             "2\x00\x00\x00"),
       "a{k=1}[\"\"]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dump);
    const Loaded loaded = Load(c.document);
    EXPECT_TRUE(loaded.ok);
    EXPECT_EQ(loaded.dump, c.dump);
    EXPECT_EQ(loaded.line, 1);
    EXPECT_EQ(loaded.column, 1);
  }
}

// Global because the hook is a plain function and has no object to record into.
std::vector<std::string> g_assertions;
void RecordAssertion(int32_t, uint16_t, uint16_t, const char* text) {
  g_assertions.push_back(text);
}

// Damaged bytes are refused as such, and report no assertion: the document is outside input.
TEST(BinaryXml, RefusedDocuments) {
  const struct {
    std::string document;
    const char* dump;  // the part read before the refusal
  } kRejected[] = {
      {BYTES("BXML\x02\x00\x00"), ""},  // the root position holds the end marker
      {BYTES("BXML\x03\x00\x01\x01"
             "a\x00\x01\x00"),
       ""},
      // v1: a text count of 0 (every element has a text).
      {BYTES("BXML\x01\x00\x01\x01"
             "a\x00\x00\x00"),
       "a[\"\"]"},
      // v2: an attribute's length word with the low bit set (raw bytes are for texts only).
      {BYTES("BXML\x02\x00\x01\x01"
             "a\x02\x01k\x03v\x00\x00\x00"),
       "a[\"\"]"},
  };
  // Only non-fatal checks run until the hook is set back below, so a failing case cannot return
  // early and leave the recorder installed for later tests.
  SetSafeAssertTraceHook(RecordAssertion);
  for (const auto& c : kRejected) {
    SCOPED_TRACE(testing::PrintToString(c.document));
    // Emptied for each case, so an assertion is blamed on the document that raised it.
    g_assertions.clear();
    const Loaded loaded = Load(c.document);
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.dump, c.dump);
    // The message is built only when the check fails, so `front()` is not reached on an empty
    // list.
    EXPECT_TRUE(g_assertions.empty()) << g_assertions.front();
  }
  SetSafeAssertTraceHook(TraceAnsiText);
}

// Keeps the file in the test because the error is read from its slot after the load. The first
// document's five length bytes decode to 0xFFFFFFFE, which halves to 2,147,483,647 announced
// bytes.
TEST(BinaryXml, CutOffDocumentLeavesTheEndInTheSlot) {
  const std::string documents[] = {
      // An attribute value announcing 2 GiB that never comes.
      BYTES("BXML\x02\x00\x01\x01"
            "a\x02\x01x\xFE\xFF\xFF\xFF\x0F"),
      // A child cut off after its name.
      BYTES("BXML\x01\x00\x01\x01"
            "a\x00\x03\x00\x02\x01"
            "b"),
  };
  for (const std::string& document : documents) {
    buf_ifile<char> file(document.data(), static_cast<uint32_t>(document.size()));
    std::unique_ptr<XmlNode> root;
    int32_t line = 0;
    int32_t column = 0;
    EXPECT_FALSE(LoadXmlDocument(root, file, line, column));
    EXPECT_EQ(file.GetError().GetCode(), kFileEndReached);
  }
}

TEST(BinaryXml, NestingIsBoundedAtTheLimit) {
  // A chain of elements `e`, each with one child but the last: v1 "name, no attributes, two
  // texts, text 0", v2 "name, end of attributes, text"; `close` follows each child in its parent.
  const struct {
    const char* label;
    std::string header, first, next, leaf, close;
  } kForms[] = {
      {"v1", BYTES("BXML\x01\x00"),
       BYTES("\x01\x01"
             "e\x00\x02\x00"),
       BYTES("\x01\x00\x02\x00"), BYTES("\x01\x00\x01\x00"), BYTES("\x00")},
      {"v2", BYTES("BXML\x02\x00"),
       BYTES("\x01\x01"
             "e\x00\x00"),
       BYTES("\x01\x00\x00"), BYTES("\x01\x00\x00\x00"), BYTES("\x00\x00")},
  };
  // Needs a depth of at least 2. Depth 3 gives `first`, one `next`, `leaf` and two `close`; the
  // name's bytes appear only in `first`, and the later elements reuse id 1.
  const auto chain = [](const auto& form, int depth) {
    std::string document = form.header + form.first;
    for (int i = 2; i < depth; ++i) document += form.next;
    document += form.leaf;
    for (int i = 1; i < depth; ++i) document += form.close;
    return document;
  };
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.label);
    EXPECT_TRUE(Load(chain(form, kMaxXmlDepth)).ok);
    EXPECT_FALSE(Load(chain(form, kMaxXmlDepth + 1)).ok);
    // Has neither a leaf nor closing bytes, so the reader meets ever deeper children until the
    // limit stops it.
    std::string endless = form.header + form.first;
    for (int i = 1; i < 100000; ++i) endless += form.next;
    EXPECT_FALSE(Load(endless).ok);
  }
}

}  // namespace
