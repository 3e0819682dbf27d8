/*
 * Checks the file form of definitions without a server: encoded definitions decode to equal ones,
 * and damaged bytes fail with the expected offset.
 */
#include "agents/dbserver/internal/definitions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::dbserver::internal {
namespace {

using namespace std::string_literals;

TEST(DefinitionsFile, EveryFieldComesBackByteForByte) {
  // The name is UTF-8 while its statement holds a latin1 byte. The event's text has a NUL and a
  // line "5" that looks like a length, so it survives only if fields are bounded by their lengths.
  const std::vector<Definition> definitions = {
      {"FUNCTION", "f\xc3\xa9", "CREATE FUNCTION `f\xe9`() RETURNS INT RETURN 1\n\n", "", "latin1",
       "latin1_swedish_ci", "utf8mb4_bin", ""},
      {"EVENT", "e", "DO SELECT '\0\n5\n'"s, "STRICT_ALL_TABLES", "utf8mb4", "utf8mb4_bin",
       "latin1_swedish_ci", "+02:00"},
  };
  auto decoded = DecodeDefinitions(EncodeDefinitions(definitions));
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(*decoded, definitions);
  auto none = DecodeDefinitions(EncodeDefinitions({}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(DefinitionsFile, DamagedBytesFailWithTheirOffset) {
  const std::string good =
      EncodeDefinitions({{"VIEW", "v", "CREATE VIEW v AS SELECT 1", "", "utf8mb4", "x", "", ""}});
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The good bytes are 77 long and their last field, an empty one, begins at 74, where the lost
  // newline is reported. Seven bytes more end at 84, where a second definition's name is missing.
  const Case cases[] = {
      {"", "definitions corrupt at byte 0"},
      {"definitions 2\n", "definitions corrupt at byte 0"},
      {good.substr(0, good.size() - 1), "definitions corrupt at byte 74"},
      {good + "4\nVIEW\n", "definitions corrupt at byte 84"},
      {"definitions 1\n99\nVIEW\n", "definitions corrupt at byte 14"},
      {"definitions 1\nx\n", "definitions corrupt at byte 14"},
      // A length the encoder never writes: "04" for "4".
      {"definitions 1\n0" + good.substr(14), "definitions corrupt at byte 14"},
      // A kind that is no statement's.
      {"definitions 1\n5\nTABLE\n0\n\n0\n\n0\n\n0\n\n0\n\n0\n\n0\n\n",
       "definitions corrupt at byte 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto decoded = DecodeDefinitions(c.bytes);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace agent::dbserver::internal
