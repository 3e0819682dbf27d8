/*
 * Tests how resources are named, found and opened. Tables cover the two pure functions, for locale
 * lists and for the archive's file name; a small zip built in the test covers the choice of
 * folder, and the built library is opened to see that it carries its archive. The cases pass their
 * locale explicitly, so the results do not depend on the settings of the machine that runs them.
 */
#include "plugin/addon/module_resources.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/dir_object.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/file/zip/testing/zip_fixtures.h"
#include "plugin/file/zip/zip_directory.h"

namespace AppBackup {
namespace {

// The order within each list counts, as folders are tried from the front. "es_MX" stands alone
// while "es_AR" is cut to "es" and gains "es_ES". The row ending in a line feed stands for a value
// read straight from a file; the cut to two letters drops it.
TEST(LocalesForValue, Cases) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"pt_BR.UTF-8", {"pt_BR", "pt"}},
      {"pt_PT.UTF-8", {"pt"}},
      {"en_US.UTF-8", {"en"}},
      {"fr", {"fr"}},
      {"fr_FR.UTF-8\n", {"fr"}},
      {"zh_HK.UTF-8", {"zh_TW", "zh"}},
      {"zh_MO", {"zh_TW", "zh"}},
      {"zh_Hant_TW", {"zh_TW", "zh"}},
      {"zh_TW", {"zh_TW", "zh"}},
      {"zh_CN.UTF-8", {"zh"}},
      {"en_UK", {"en_GB"}},
      {"en_GB.UTF-8", {"en_GB"}},
      {"es_MX.UTF-8", {"es_MX"}},
      {"es_AR.UTF-8", {"es", "es_ES"}},
      {"C", {"en"}},
      {"", {"en"}},
      {nullptr, {"en"}},
  };
  for (const auto& [value, locales] : cases) {
    EXPECT_EQ(LocalesForValue(value), locales) << (value != nullptr ? value : "(none)");
  }
}

// The rows set the dot before, after and without a slash. The last one has units beyond ASCII,
// which must come through unchanged.
TEST(ResourceFileName, Cases) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"/opt/plugins/libtarvo_sorn.so", u"/opt/plugins/libtarvo_sorn.dat"},
      {u"/opt/plugins/libtarvo_sorn.so.1", u"/opt/plugins/libtarvo_sorn.so.dat"},
      {u"/opt/plug.ins/libtarvo_sorn", u"/opt/plug.ins/libtarvo_sorn.dat"},
      {u"/opt/plugins/.hidden", u"/opt/plugins/.dat"},
      {u"libtarvo_sorn.so", u"libtarvo_sorn.dat"},
      {u".so", u".so.dat"},
      {u"", u".dat"},
      {u"/opt/\xF8C3\xF8A9t\xF8C3\xF8A9/lib.so", u"/opt/\xF8C3\xF8A9t\xF8C3\xF8A9/lib.dat"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(ResourceFileName(path), expected);
}

std::string ReadAll(si_file& file) {
  std::string content(file.GetSize(), '\0');
  uint32_t done = 0;
  file.Read(content.data(), static_cast<uint32_t>(content.size()), &done);
  // Cutting to the count actually read makes a short read show up as a text mismatch instead of
  // trailing NULs.
  content.resize(done);
  return content;
}

TEST(OpenResourceInLocale, EnglishIsTheRootAndOtherLocalesTheirFolders) {
  const std::unique_ptr<si_dir> archive = OpenZipDirectory(std::make_unique<file_testing::FakeFile>(
      file_testing::MakeZipWithPython("with zipfile.ZipFile(out, 'w') as z:\n"
                                      "  z.writestr('name.txt', 'root')\n"
                                      "  z.writestr('pt_BR/name.txt', 'pt_BR')\n")));
  ASSERT_NE(archive, nullptr);
  // A null content means that no file may come back. "fr" has no folder in the zip and must give
  // null, as this function does not fall back to the root.
  const std::pair<const char*, const char*> cases[] = {
      {"en", "root"}, {"pt_BR", "pt_BR"}, {"fr", nullptr}, {"", nullptr}, {nullptr, nullptr},
  };
  for (const auto& [locale, content] : cases) {
    const auto file = OpenResourceInLocale(*archive, "name.txt", locale);
    // Presence is asserted first, so a missing file ends the test here and is not dereferenced
    // below.
    ASSERT_EQ(file != nullptr, content != nullptr) << (locale != nullptr ? locale : "(null)");
    if (content != nullptr) {
      EXPECT_EQ(ReadAll(*file), content);
    }
  }
  EXPECT_EQ(OpenResourceFile(nullptr, "name.txt", "en"), nullptr);
  EXPECT_EQ(ReadAll(*OpenResourceFile(archive.get(), "name.txt", "pt_BR")), "pt_BR");
}

TEST(ModuleResources, BuiltLibraryCarriesTheArchiveInItsZipSection) {
  auto current = std::unique_ptr<posix_dir>(OpenCurrentDirectory());
  // The empty u"" literal joins the path macro's narrow literal and makes the whole a UTF-16
  // string, as OpenI expects.
  std::unique_ptr<ri_file> library(current->OpenI(u"" TARVO_PLUGIN_PATH, true));
  ASSERT_NE(library, nullptr);
  ASSERT_FALSE(library->HasError());
  const std::unique_ptr<si_dir> archive = OpenZipDirectory(std::move(library));
  ASSERT_NE(archive, nullptr);
  std::map<std::u16string, uint64_t> entries;
  const std::unique_ptr<i_dir::iterator> it(archive->GetIterator());
  // The loop ends on an error as well as at the end of the archive, so the checks below also catch
  // a listing that stopped early.
  for (; it != nullptr && !it->HasError(); it->Next()) entries[it->GetName()] = it->GetSize();
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.count(u"locales"), 1u);
  EXPECT_EQ(entries.count(u"resource.xml"), 1u);
  // This entry must be present with size 0; at() throws if the name is missing, which fails the
  // test. ReadResourceFile treats a resource of size 0 as absent.
  EXPECT_EQ(entries.at(u"tarvo_sorn.msg"), 0u);
}

}  // namespace
}  // namespace AppBackup
