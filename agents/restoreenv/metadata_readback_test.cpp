/*
 * Checks reading a metadata member back through LoadMetaFileFromArchive, from gzip-compressed
 * archives and from plain JSON files. The fixture builds each input in a temporary directory, and
 * Load keeps the decoded document for comparison. One table covers inputs that must decode;
 * another pins the start of the error text, which shows whether the archive or the plain path
 * produced it. The last test passes a decoder that refuses, to show which of its errors gain a
 * prefix.
 */
#include "agents/restoreenv/metadata_readback.h"

#include <gtest/gtest.h>

#include <string>

#include "agents/base/testing/temp_dir.h"
#include "agents/core/metadata/metadata_archive.h"

namespace agent::restoreenv {
namespace {

using base::Error;
using nlohmann::json;

class ReadBackTest : public ::testing::Test {
 protected:
  // An archive as the freeze writes it, with `extra` members after "metadata.json".
  std::string Archive(const std::string& name, const std::string& meta,
                      const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    const std::string path = dir_.Join(name);
    // The writer comes back still open after the metadata member, so further members can follow
    // it. Close must run before the path is returned, since the cases read or cut the finished
    // file.
    auto writer = core::OpenAndWriteMetadata(fs_, path, [&] { return base::Result(meta); });
    EXPECT_TRUE(writer.ok());
    for (const auto& [member, data] : extra) EXPECT_FALSE((*writer)->AddFile(member, data));
    EXPECT_FALSE((*writer)->Close());
    return path;
  }
  std::string Plain(const std::string& name, const std::string& text) {
    EXPECT_TRUE(dir_.Write(name, text));
    return dir_.Join(name);
  }
  Error Load(const std::string& path, const std::string& member = "metadata.json") {
    // Cleared first, so a load that fails or never calls the decoder leaves null here and not the
    // document of an earlier case.
    got_ = json();
    return LoadMetaFileFromArchive(fs_, member, path, [this](const json& doc) {
      got_ = doc;
      return Error();
    });
  }

  base::testing::TempDir dir_;
  base::OsFileSystem fs_;
  json got_;
};

TEST_F(ReadBackTest, DecodesArchivesAndPlainFiles) {
  struct Case {
    const char* name;
    std::string path;
    std::string member;
    json want;
  };
  const std::string big(300 * 1024, 'x');  // crosses the pipe's and the parser's chunks
  // The braces matter in the wanted values: json{1, 2} is an array and json{{"a", 1}} an object,
  // while the scalar needs parentheses, because json{7} would be the array [7].
  const Case cases[] = {
      {"archive", Archive("a.tgz", R"({"accounts":{"u":1}})"), "metadata.json",
       json{{"accounts", {{"u", 1}}}}},
      {"large archive", Archive("big.tgz", json{{"s", big}}.dump()), "metadata.json",
       json{{"s", big}}},
      {"data after the value, and a second member of the name",
       Archive("t.tgz", R"({"a":1} trailing words)", {{"metadata.json", R"({"a":2})"}}),
       "metadata.json", json{{"a", 1}}},
      {"plain JSON with trailing data", Plain("p.json", "[1,2] tail"), "metadata.json", json{1, 2}},
      {"one-byte file", Plain("one.json", "7"), "metadata.json", json(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The streamed part is evaluated only when the assertion fails, so the second Load runs just
    // to fetch the message.
    ASSERT_FALSE(Load(c.path, c.member)) << Load(c.path, c.member).Message();
    EXPECT_EQ(got_, c.want);
  }
}

TEST_F(ReadBackTest, FailuresNameTheirLayer) {
  struct Case {
    const char* name;
    std::string path;
    std::string member;
    std::string want;
  };
  std::string damaged = base::ReadFile(fs_, Archive("d.tgz", R"({"a":1})")).value();
  // Half of a valid archive keeps the gzip header, so the input is still taken for an archive and
  // fails only when the data runs out.
  damaged.resize(damaged.size() / 2);
  // A member that is absent or empty gives the decoder no bytes, hence "EOF" in both cases. When
  // the archive itself is broken, its error follows the decoder's on a second line. The bad member
  // is over 1 MiB but invalid from its second byte, so parsing fails with most of the data unread
  // and the load must still return.
  const Case cases[] = {
      {"missing member", Archive("m.tgz", "{}"), "absent.json", "metadata decoding failed: EOF"},
      {"only a look-alike name", Archive("dot.tgz", "{}", {{"./data.json", "{}"}}), "data.json",
       "metadata decoding failed: EOF"},
      {"zero-byte member", Archive("z.tgz", "{}", {{"empty.json", ""}}), "empty.json",
       "metadata decoding failed: EOF"},
      {"gzip magic, then garbage", Plain("g.tgz", std::string("\x1f\x8b", 2) + "garbage"),
       "metadata.json", "metadata decoding failed: EOF\narchive reading failed: gzip: "},
      {"cut archive", Plain("cut.tgz", damaged), "metadata.json",
       "metadata decoding failed: EOF\narchive reading failed: unexpected EOF"},
      {"invalid member", Archive("bad.tgz", "{}", {{"bad.json", "{" + std::string(1 << 20, 'q')}}),
       "bad.json", "metadata decoding failed: [json.exception.parse_error"},
      {"empty file", Plain("empty", ""), "metadata.json", "EOF"},
      {"0x1F then not 0x8B is JSON", Plain("x", "\x1f{"), "metadata.json",
       "[json.exception.parse_error"},
      {"number out of range", Plain("big.json", R"({"timestamp":1E400})"), "metadata.json",
       "number 1E400 at timestamp is out of range"},
      {"number out of range at the end", Plain("end.json", "[1e999"), "metadata.json",
       "number 1e999 at [0] is out of range"},
      {"a key named twice", Plain("twice.json", R"({"timestamp":1,"timestamp":2})"),
       "metadata.json", R"(invalid JSON: duplicate key "timestamp")"},
      {"a key named twice deep in an archive",
       Archive("twice.tgz", R"({"accounts":{"1001":{"name":"a"},"1001":{"name":"b"}}})"),
       "metadata.json", R"(metadata decoding failed: invalid JSON: duplicate key "1001")"},
      {"number out of range in an archive",
       Archive("big.tgz", R"({"accounts":{"a":{"gid":-1e400}}})"), "metadata.json",
       "metadata decoding failed: number -1e400 at accounts.a.gid is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = Load(c.path, c.member);
    ASSERT_TRUE(err);
    // Only the beginning is compared, as the wanted text often stops where a library's own wording
    // starts. A message shorter than that fails the comparison, since substr then returns all of
    // it.
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << err.Message();
  }
  // A file that cannot be found must keep its error kind, so callers can still test for kNotExist.
  EXPECT_TRUE(base::Is(Load(dir_.Join("nothing")), base::kNotExist));
}

TEST_F(ReadBackTest, DecoderErrorIsWrappedOnlyForArchives) {
  const auto refuse = [](const json&) { return base::NewError("json: cannot unmarshal"); };
  EXPECT_EQ(LoadMetaFileFromArchive(fs_, "metadata.json", Archive("a.tgz", "{}"), refuse).Message(),
            "metadata decoding failed: json: cannot unmarshal");
  EXPECT_EQ(LoadMetaFileFromArchive(fs_, "metadata.json", Plain("p", "{}"), refuse).Message(),
            "json: cannot unmarshal");
}

}  // namespace
}  // namespace agent::restoreenv
