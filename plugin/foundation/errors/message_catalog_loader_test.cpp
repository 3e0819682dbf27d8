/*
 * Feeds hand-built catalog images to the loader through a fake resource reader and checks which
 * image becomes current. Offer only sets the globals that TestReader serves, so a new catalog
 * takes effect at the next LoadMessageCatalog. Reader and current image are shared by the whole
 * process, which is why the fixture puts both back after each test.
 */
#include "plugin/foundation/errors/message_catalog_loader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Stores the value low byte first, as the image format asks: 1686 is 0x696 and becomes 0x96, 0x06,
// 0, 0.
void PutWord(Bytes& image, size_t at, uint32_t value) {
  ASSERT_LE(at + 4, image.size());
  for (size_t i = 0; i < 4; ++i) image.at(at + i) = static_cast<unsigned char>(value >> (8 * i));
}

// A catalog whose every entry is `text` (shared by all entries).
Bytes MakeCatalog(const std::u16string& text, uint32_t entries = kMessageCount) {
  Bytes image(8 + 4 * static_cast<size_t>(entries));
  const size_t text_at = image.size();
  for (uint32_t k = 0; k < entries; ++k) {
    // An entry holds the distance from its own position. With two entries the text starts at 16,
    // so entry 0 at 8 holds 8 and entry 1 at 12 holds 4.
    PutWord(image, 8 + 4 * k, static_cast<uint32_t>(text_at - (8 + 4 * k)));
  }
  for (const char16_t unit : text) {
    image.push_back(static_cast<unsigned char>(unit));
    image.push_back(static_cast<unsigned char>(unit >> 8));
  }
  image.push_back(0);
  image.push_back(0);
  // The total size is known only now that the text and its terminator are in place.
  PutWord(image, 0, static_cast<uint32_t>(image.size()));
  PutWord(image, 4, kCatalogFormatTag);
  return image;
}

Bytes next_catalog;
bool has_catalog = false;

bool TestReader(const char* name, std::unique_ptr<unsigned char[]>& bytes, size_t& length) {
  if (!has_catalog || std::strcmp(name, "tarvo_sorn.msg") != 0) return false;
  bytes = std::make_unique<unsigned char[]>(next_catalog.size() + 1);
  if (!next_catalog.empty()) std::memcpy(bytes.get(), next_catalog.data(), next_catalog.size());
  // The block is one byte larger than the catalog, but only the catalog's own size is reported,
  // and the validation works with that.
  length = next_catalog.size();
  return true;
}

class CatalogLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { SetModuleResourceReader(TestReader); }
  // The order matters: the load with no catalog on offer brings the built-in image back, and only
  // then is the reader removed.
  void TearDown() override {
    has_catalog = false;
    LoadMessageCatalog();
    SetModuleResourceReader(nullptr);
  }
  static void Offer(const Bytes& catalog) {
    next_catalog = catalog;
    has_catalog = true;
  }
};

TEST_F(CatalogLoaderTest, ValidCatalogBecomesCurrentAndOldTextsStayValid) {
  const char16_t* english = GetMessageText(kMsgCanceled);
  EXPECT_EQ(std::u16string(english), u"Canceled.");
  Offer(MakeCatalog(u"Abgebrochen."));
  LoadMessageCatalog();
  EXPECT_EQ(std::u16string(GetMessageText(kMsgCanceled)), u"Abgebrochen.");
  EXPECT_EQ(std::u16string(GetMessageText(kMsgNoErrors)), u"Abgebrochen.");
  EXPECT_EQ(std::u16string(english), u"Canceled.");
  const char16_t* translated = GetMessageText(kMsgCanceled);
  EXPECT_TRUE(IsInCurrentCatalog(translated));
  // The English text lies in the built-in image, which is no longer current, yet it can still be
  // read.
  EXPECT_FALSE(IsInCurrentCatalog(english));

  has_catalog = false;  // a missing catalog brings the built-in image back
  LoadMessageCatalog();
  EXPECT_EQ(GetCurrentCatalogImage(), GetBuiltinCatalogImage());
  // The replaced image is kept in memory, so the address handed out earlier still leads to its
  // text.
  EXPECT_EQ(std::u16string(translated), u"Abgebrochen.");
}

TEST_F(CatalogLoaderTest, CorruptCatalogsAreRejected) {
  const Bytes good = MakeCatalog(u"x");
  struct Case {
    const char* label;
    Bytes image;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"seven bytes", Bytes(good.begin(), good.begin() + 7)});
  Bytes size_word = good;
  PutWord(size_word, 0, static_cast<uint32_t>(good.size() + 1));
  cases.push_back({"size word differs", size_word});
  Bytes tag = good;
  PutWord(tag, 4, 1687);
  cases.push_back({"wrong tag", tag});
  // The 4 bytes of text and terminator fill the place of the absent last entry, so the count check
  // alone passes. Read as an entry, 'x' gives the offset 120, which leads beyond the end, and that
  // is what gets the image refused.
  cases.push_back({"too few entries", MakeCatalog(u"x", kMessageCount - 1)});
  Bytes beyond = good;
  PutWord(beyond, 8, 0x7FFFFFF0);
  cases.push_back({"offset beyond the end", beyond});
  Bytes before = good;
  // Entry 1 lies at 12, so its text would start at 12 - 100 = -88.
  PutWord(before, 12, static_cast<uint32_t>(-100));
  cases.push_back({"offset before the start", before});
  Bytes odd = good;
  // Entry 0 lies at 8, so its text would start 3 bytes before the end. That is inside the image,
  // and only the odd position speaks against it.
  PutWord(odd, 8, static_cast<uint32_t>(good.size() - 8 - 3));
  cases.push_back({"odd text offset", odd});
  Bytes unterminated = good;
  // Overwrites the terminator's low byte, so the scan for a zero unit runs to the end of the image
  // without finding one.
  unterminated[unterminated.size() - 2] = 'x';
  cases.push_back({"text without terminator", unterminated});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Installing a valid catalog first shows that the rejected one really causes a switch back to
    // the built-in image, not just that nothing happened.
    Offer(MakeCatalog(u"valid"));
    LoadMessageCatalog();
    ASSERT_NE(GetCurrentCatalogImage(), GetBuiltinCatalogImage());
    Offer(c.image);
    LoadMessageCatalog();
    EXPECT_EQ(GetCurrentCatalogImage(), GetBuiltinCatalogImage());
    EXPECT_FALSE(IsValidCatalogImage(c.image.data(), c.image.size(), kMessageCount));
  }
}

TEST_F(CatalogLoaderTest, AcceptedCatalogsAreReadWithinTheirBytes) {
  const Bytes original = MakeCatalog(u"abc");
  // Flip each byte of the header, the first and last entries and the text.
  std::vector<size_t> positions;
  // The first 16 bytes are the header and entries 0 and 1; the last 16 are the final two entries,
  // the three letters and the terminator.
  for (size_t at = 0; at < 16; ++at) positions.push_back(at);
  for (size_t at = original.size() - 16; at < original.size(); ++at) positions.push_back(at);
  for (const size_t at : positions) {
    for (const unsigned char value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      SCOPED_TRACE(at);
      Bytes flipped = original;
      flipped[at] = value;
      Offer(flipped);
      LoadMessageCatalog();
      // Whichever image became current, every text and its terminator lie inside it (ASan also
      // checks the reads against the heap copy).
      const unsigned char* image = GetCurrentCatalogImage();
      uint32_t image_size = 0;
      std::memcpy(&image_size, image, sizeof(image_size));
      for (uint32_t k = 0; k < kMessageCount; ++k) {
        const char16_t* text = GetMessageText(k);
        const auto offset = reinterpret_cast<const unsigned char*>(text) - image;
        ASSERT_GE(offset, 0);
        // The terminator is counted too: a text of 3 units needs 2 * (3 + 1) = 8 bytes from its
        // offset on.
        EXPECT_LE(static_cast<size_t>(offset) + 2 * (std::u16string(text).size() + 1), image_size);
      }
    }
  }
}

TEST(BuiltinCatalog, HoldsEveryEntryOfTheTable) {
  const unsigned char* image = GetBuiltinCatalogImage();
  uint32_t size = 0;
  std::memcpy(&size, image, 4);
  EXPECT_TRUE(IsValidCatalogImage(image, size, kMessageCount));
  const Bytes catalog = MakeCatalog(u"one");
  EXPECT_TRUE(IsValidCatalogImage(catalog.data(), catalog.size(), kMessageCount));
  EXPECT_EQ(std::u16string(GetMessageText(kMsgJsonMemberMissing)),
            u"JSON object does not have member '{0}'.\n{1}");
  // Valid entries end at kMessageCount - 1, so this is the first number beyond the table.
  EXPECT_EQ(std::u16string(GetMessageText(kMessageCount)), u"");
}

TEST(GetMessageText, FirstCallKeepsErrno) {
  // The catalog is loaded once per process, so the first call happens in a fresh child.
  const pid_t pid = fork();
  if (pid == 0) {
    // A reader that fails the way a missing file does, touching errno.
    SetModuleResourceReader([](const char*, std::unique_ptr<unsigned char[]>&, size_t&) {
      errno = ENOENT;
      return false;
    });
    // A value other than the reader's ENOENT, so a change of errno that leaks out of the look-up
    // is noticed.
    errno = EMFILE;
    const char16_t* text = GetMessageText(kMsgCanceled);
    // The child reports through its exit status. _exit skips the exit handlers and the rest of the
    // test run it inherited from the parent.
    _exit(errno == EMFILE && std::u16string(text) == u"Canceled." ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
