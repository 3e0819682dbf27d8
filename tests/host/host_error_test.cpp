// A host's own error record in the plug-in's hands: read, chained, copied, serialized, released.
#include "platform/hostcommon/host_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/serialized_error.h"

namespace {

// The tag's id, function and line are what CarriesCodeTextAndSite compares with the record; the
// file name is not checked there.
constexpr Common::LineTag kHostSite{0x51, "host_archive.cpp", "OpenNamedEntry", 42};

TEST(HostError, CarriesCodeTextAndSite) {
  struct Case {
    const char* label;
    std::u16string text;
  };
  // The texts are UTF-16: one is empty and one has umlaut and CJK units, so a path that narrowed
  // the text or took empty text for a missing error would show here.
  for (const Case& c :
       {Case{"plain", u"Entry 'metadata.sqlite' does not exist."}, Case{"empty", u""},
        Case{"beyond ASCII", u"Eintrag \u00e4\u4e2d fehlt"}, Case{"odd length", u"abc"}}) {
    SCOPED_TRACE(c.label);
    const Common::Error error = Common::MakeHostError(0x40011, c.text, kHostSite);
    ASSERT_TRUE(error.HasError());
    EXPECT_EQ(error.GetCode(), 0x40011u);
    EXPECT_EQ(error.GetText(), c.text);
    const ErrorRecord* record = error.GetRecord();
    EXPECT_EQ(record->site_id, kHostSite.id);
    EXPECT_STREQ(record->function, "OpenNamedEntry");
    EXPECT_EQ(record->line, 42);
    EXPECT_EQ(record->cause, nullptr);
    // A new record has one owner, `error` itself.
    EXPECT_EQ(record->references, 1);
  }
}

TEST(HostError, ThePlugInChainsCopiesAndSerializesIt) {
  Common::Error cause = Common::MakeHostError(0x40004, u"The archive's disk is full.");
  {
    // A clone, as the plug-in takes when it builds a chain of its own over a shared record.
    ErrorRecord* clone = cause.GetRecord()->operations->CloneRecord(cause.GetRecord());
    ASSERT_NE(clone, nullptr);
    // Adopt takes over the reference the clone was made with and adds none, which is why the count
    // below is still 1 and the clone goes with `copy`.
    const Common::Error copy = Common::Error::Adopt(clone);
    EXPECT_EQ(copy.GetText(), u"The archive's disk is full.");
    EXPECT_EQ(clone->references, 1);
  }
  Common::Error error = InitError({0x52, "place.cpp", "Commit", 7}, 0x15e0001);
  // Puts a record made by MakeHostError beneath one made by InitError, so the chain mixes both
  // origins.
  SetErrorCause(error, cause);
  ASSERT_NE(error.GetRecord()->cause, nullptr);
  EXPECT_EQ(error.GetRecord()->cause->code, 0x40004u);
  // The chain keeps its own reference to the cause, so the temporary must Share it; adopting it
  // would take over a reference that the chain still counts on.
  EXPECT_EQ(Common::Error::Share(error.GetRecord()->cause).GetText(),
            u"The archive's disk is full.");

  size_t size = 0;
  const std::unique_ptr<unsigned char[]> bytes = SerializeError(error, size);
  ASSERT_NE(bytes, nullptr);
  // Only the bytes and their size are passed on, so the cause's code and text have to come from
  // the serialized form, not from the records above.
  const Common::Error read = DeserializeError(bytes.get(), size);
  ASSERT_NE(read.GetRecord(), nullptr);
  ASSERT_NE(read.GetRecord()->cause, nullptr);
  EXPECT_EQ(read.GetRecord()->cause->code, 0x40004u);
  EXPECT_EQ(Common::Error::Share(read.GetRecord()->cause).GetText(),
            u"The archive's disk is full.");
}

}  // namespace
