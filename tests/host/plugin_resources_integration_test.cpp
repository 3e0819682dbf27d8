// The system locale file, placed by an overlay of /etc in a private mount namespace (as root).
#include <gtest/gtest.h>

#include "tests/host/resource_testing.h"

namespace {

using file_testing::TempDir;
using resource_testing::CopyPlugin;
using resource_testing::PackArchive;
using resource_testing::RunProbe;
using resource_testing::Translations;

TEST(SystemLocale, EtcI18nWinsOverLang) {
  TempDir temp;
  const std::string library = CopyPlugin(temp);
  PackArchive(temp / "libtarvo_sorn.dat", Translations({"pt_BR", "fr", "zh_TW"}));
  resource_testing::Run("mkdir " + temp / "etc");
  struct Case {
    std::string i18n;
    std::string locales;
    std::string text;
  } const cases[] = {
      {"LANG=pt_BR.UTF-8\n", "pt_BR,pt", "[pt_BR] Canceled."},
      {"LANG=zh_HK.UTF-8\n", "zh_TW,zh", "[zh_TW] Canceled."},
      {"LANG=en_US.UTF-8\n", "en", "Canceled."},
      // One byte or none after "LANG=": the variable decides.
      {"LANG=x", "fr", "[fr] Canceled."},
      {"LANG=", "fr", "[fr] Canceled."},
      {"abc", "fr", "[fr] Canceled."},
  };
  for (const Case& c : cases) {
    file_testing::WriteFileBytes(temp / "etc/i18n", c.i18n);
    const std::string overlay =
        "unshare -m sh -c 'mount -t overlay overlay -o lowerdir=" + temp / "etc" +
        ":/etc /etc && exec \"$0\" \"$@\"'";
    const auto result = RunProbe(library, "fr_FR.UTF-8", overlay);
    EXPECT_EQ(result.locales, c.locales) << c.i18n;
    EXPECT_EQ(result.text, c.text) << c.i18n;
  }
}

}  // namespace
