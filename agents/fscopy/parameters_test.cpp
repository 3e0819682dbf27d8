/*
 * Pins down how requests are built from a restore's parts and decoded from JSON, with no file
 * system involved. The decoding tests cover accepted input with its defaults, then refused input
 * with its exact messages. Those messages use Go's type names and wording, so a change of text in
 * the decoders breaks these tests even when the same input is still refused.
 */
#include "agents/fscopy/parameters.h"

#include <gtest/gtest.h>

namespace agent::fscopy {
namespace {

TEST(CreateParameters, JoinsMountPointAndEndsInSlash) {
  const UserGroupMapping mapping{{500, 1001}, {500, 1001}};
  Parameters p =
      CreateParameters("home/user", "/restore", "/mnt/b", {"a"}, {"b"}, mapping, Extras::kRemoved);
  EXPECT_EQ(p.Source, "/mnt/b/home/user/");
  EXPECT_EQ(p.Destination, "/restore/");
  EXPECT_EQ(p.Include, std::vector<std::string>{"a"});
  EXPECT_EQ(p.Exclude, std::vector<std::string>{"b"});
  EXPECT_FALSE(p.Merge);
  ASSERT_TRUE(p.Mapping.has_value());
  EXPECT_EQ(p.Mapping->Uid[1], 1001);

  // With all three paths empty, both roots come out as "/", since the slash is added even to an
  // empty path.
  p = CreateParameters("", "", "", {}, {}, std::nullopt, Extras::kKept);
  EXPECT_EQ(p.Source, "/");
  EXPECT_EQ(p.Destination, "/");
  EXPECT_TRUE(p.Merge);
  EXPECT_FALSE(p.Mapping.has_value());

  // Slashes at the joints do not pile up: "/" and "/x/" give "/x/".
  EXPECT_EQ(CreateParameters("/x/", "/d/", "/", {}, {}, std::nullopt, Extras::kKept).Source, "/x/");
}

// The uid list has one element too many, and its 7 is ignored; the GID list has one too few, so
// its second slot keeps the default 0. The unknown key "other" causes no error.
TEST(DecodeParameters, CaseInsensitiveKeysAndDefaults) {
  auto p = DecodeParameters(
      R"({"SOURCE":"/s","Destination":"/d","exclude":["x"],"Include":["a/b"],"MERGE":true,)"
      R"("mapping":{"uid":[500,1001,7],"GID":[20]},"other":1})");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Source, "/s");
  EXPECT_EQ(p->Destination, "/d");
  EXPECT_EQ(p->Exclude, std::vector<std::string>{"x"});
  EXPECT_EQ(p->Include, std::vector<std::string>{"a/b"});
  EXPECT_TRUE(p->Merge);
  ASSERT_TRUE(p->Mapping.has_value());
  EXPECT_EQ(p->Mapping->Uid[0], 500);
  EXPECT_EQ(p->Mapping->Uid[1], 1001);
  EXPECT_EQ(p->Mapping->Gid[0], 20);
  EXPECT_EQ(p->Mapping->Gid[1], 0);

  auto empty = DecodeParameters("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Source, "");
  EXPECT_FALSE(empty->Merge);
  EXPECT_FALSE(empty->Mapping.has_value());

  // An explicit null behaves like a missing key: no error, and the mapping stays unset.
  auto null_mapping = DecodeParameters(R"({"mapping":null,"source":null})");
  ASSERT_TRUE(null_mapping.ok());
  EXPECT_FALSE(null_mapping->Mapping.has_value());
}

TEST(DecodeParameters, BadInputIsAClearError) {
  // A wrong top-level type names only the record, a wrong member also names its field. For 1.5 the
  // expected type is int, not [2]int, because the element is refused and not the array.
  const struct {
    const char* json;
    const char* error;
  } kCases[] = {
      {"null", "the request is null"},
      {"[1]", "json: cannot unmarshal array into Go value of type fscopy.Parameters"},
      {R"({"source":5})",
       "json: cannot unmarshal number into Go struct field Parameters.source of type string"},
      {R"({"merge":"yes"})",
       "json: cannot unmarshal string into Go struct field Parameters.merge of type bool"},
      {R"({"mapping":{"Uid":[1.5,2]}})",
       "json: cannot unmarshal number into Go struct field Parameters.mapping.Uid of type int"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto p = DecodeParameters(c.json);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), c.error);
  }
  // Only the start is compared, leaving the rest of the parser's message free to vary.
  auto broken = DecodeParameters("{not json");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().Message().starts_with("invalid JSON: parse error"))
      << broken.error().Message();
}

}  // namespace
}  // namespace agent::fscopy
