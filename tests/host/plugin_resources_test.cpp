// The plug-in's resources as a host sees them: each case loads a copy of the plug-in in a new
// process, since the locale is chosen once per process.
#include <gtest/gtest.h>

#include "tests/host/resource_testing.h"

namespace {

using file_testing::TempDir;
using resource_testing::CopyPlugin;
using resource_testing::PackArchive;
using resource_testing::RunProbe;
using resource_testing::Translations;

TEST(ModuleResources, LocaleChoosesTheCatalog) {
  TempDir temp;
  const std::string library = CopyPlugin(temp);
  PackArchive(temp / "libtarvo_sorn.dat", Translations({"pt_BR", "pt", "fr", "zh"}));
  // Each row gives LANG, the folders expected in search order, and the text found. For zh_HK the
  // folders are zh_TW and then zh; the archive has no zh_TW, so the zh text is used. For de no
  // folder matches and the built-in English stays.
  struct Case {
    const char* lang;
    std::string locales;
    std::string text;
  } const cases[] = {
      {"pt_BR.UTF-8", "pt_BR,pt", "[pt_BR] Canceled."},
      {"pt_PT.UTF-8", "pt", "[pt] Canceled."},
      {"en_US.UTF-8", "en", "Canceled."},  // the root catalog is empty: the built-in one stays
      {"fr_FR.UTF-8", "fr", "[fr] Canceled."},
      {"zh_HK.UTF-8", "zh_TW,zh", "[zh] Canceled."},
      {"de_DE.UTF-8", "de", "Canceled."},
      {"C", "en", "Canceled."},
      {nullptr, "en", "Canceled."},
  };
  for (const Case& c : cases) {
    const auto result = RunProbe(library, c.lang);
    EXPECT_EQ(result.locales, c.locales) << (c.lang != nullptr ? c.lang : "(unset)");
    EXPECT_EQ(result.text, c.text) << (c.lang != nullptr ? c.lang : "(unset)");
  }
}

TEST(ModuleResources, ArchiveIsFoundInTheSectionAndBesideTheLibrary) {
  TempDir temp;
  const std::string library = CopyPlugin(temp);
  // The built library has no translations.
  EXPECT_EQ(RunProbe(library, "pt_BR.UTF-8").text, "Canceled.");

  PackArchive(temp / "section.zip", Translations({"pt_BR"}, "section "));
  // Replaces the .zip section inside the copied library itself, so the archive is found with no
  // file beside it.
  resource_testing::Run("objcopy --update-section .zip=" + temp / "section.zip" + " " + library);
  EXPECT_EQ(RunProbe(library, "pt_BR.UTF-8").text, "[section pt_BR] Canceled.");

  // The section still holds its own translation, so this also shows that the file beside the
  // library wins over it.
  PackArchive(temp / "libtarvo_sorn.dat", Translations({"pt_BR"}, "dat "));
  EXPECT_EQ(RunProbe(library, "pt_BR.UTF-8").text, "[dat pt_BR] Canceled.");
}

TEST(ModuleResources, DamagedCatalogsKeepEnglish) {
  TempDir temp;
  const std::string library = CopyPlugin(temp);
  const std::string good = resource_testing::MakeCatalog("[fr] ");
  std::string size_one_less = good;
  // The first word holds the catalog's whole size in bytes.
  resource_testing::PutWord(size_one_less, 0, static_cast<uint32_t>(good.size() - 1));
  std::string slot_outside = good;
  // A slot holds the distance from itself to its text. A distance equal to the whole size, counted
  // from a slot that lies after the header, ends beyond the catalog.
  resource_testing::PutWord(slot_outside, kCatalogHeaderBytes + 4 * size_t{kMsgCanceled},
                            static_cast<uint32_t>(good.size()));
  const std::pair<const char*, std::string> cases[] = {
      {"size word one less", size_one_less},
      {"slot outside the catalog", slot_outside},
      {"seven bytes", good.substr(0, 7)},
  };
  for (const auto& [label, catalog] : cases) {
    PackArchive(temp / "libtarvo_sorn.dat",
                {{"tarvo_sorn.msg", ""}, {"fr/tarvo_sorn.msg", catalog}});
    EXPECT_EQ(RunProbe(library, "fr").text, "Canceled.") << label;
  }
  // The undamaged catalog must work, or the English results above would prove nothing. It is
  // stored, not deflated, so that its text can be found in the archive's bytes below.
  PackArchive(temp / "libtarvo_sorn.dat", {{"tarvo_sorn.msg", ""}, {"fr/tarvo_sorn.msg", good}},
              true);
  EXPECT_EQ(RunProbe(library, "fr").text, "[fr] Canceled.");

  // A well-formed catalog whose stored bytes no longer match the archive's checksum.
  std::string archive = file_testing::ReadFileBytes(temp / "libtarvo_sorn.dat");
  // "[fr]" in little-endian UTF-16. The length is given because the literal holds null bytes, at
  // the first of which the string would otherwise end.
  const std::string tag("[\0f\0r\0]\0", 8);
  const size_t at = archive.find(tag);
  ASSERT_NE(at, std::string::npos);
  // Offset 2 is the low byte of 'f', so "[fr]" becomes "[xr]": sizes and slots stay right and only
  // the checksum can tell.
  archive[at + 2] = 'x';
  file_testing::WriteFileBytes(temp / "libtarvo_sorn.dat", archive);
  EXPECT_EQ(RunProbe(library, "fr").text, "Canceled.");
}

}  // namespace
