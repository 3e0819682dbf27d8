/*
 * Follows a file-copy request from its text form to the files on disk. The first tests decode
 * requests only, covering both encodings and malformed text. The others copy real temporary trees,
 * one through the parsed command and the rest by calling RunFileCopy directly. Results are judged
 * by reading the tree back, so a refused copy must also leave its target as it was.
 */
#include "agents/cpanel/file_copy_command.h"

#include <gtest/gtest.h>

#include "agents/base/testing/log_capture.h"
#include "agents/cpanel/quill_command.h"
#include "agents/fscopy/testing/temp_tree.h"

namespace agent::cpanel {
namespace {

namespace tree_testing = fscopy::testing;

constexpr char kRequest[] = R"({"source":"/s/","destination":"/d/","exclude":["x"],"merge":true,)"
                            R"("mapping":{"Uid":[500,1001],"Gid":[500,1001]}})";
// The same request in standard base64.
constexpr char kRequestBase64[] =
    "eyJzb3VyY2UiOiIvcy8iLCJkZXN0aW5hdGlvbiI6Ii9kLyIsImV4Y2x1ZGUiOlsieCJdLCJtZXJnZSI6dHJ1ZSwibWFw"
    "cGluZyI6eyJVaWQiOls1MDAsMTAwMV0sIkdpZCI6WzUwMCwxMDAxXX19";

TEST(NewFileCopyConfig, PlainAndBase64GiveTheSameRequest) {
  base::testing::LogCapture log(base::LogLevel::kInfo);
  auto plain = NewFileCopyConfig(kRequest);
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  // The plain request contains braces and quotes, which lie outside the base64 alphabet, so
  // decoding fails and the text is used as it stands.
  EXPECT_NE(log.Text().find("Failed to base64 decode. Will proceed assuming plain text input"),
            std::string::npos);
  auto encoded = NewFileCopyConfig(kRequestBase64);
  ASSERT_TRUE(encoded.ok()) << encoded.error().Message();
  for (const fscopy::Parameters* p : {&*plain, &*encoded}) {
    EXPECT_EQ(p->Source, "/s/");
    EXPECT_EQ(p->Destination, "/d/");
    EXPECT_EQ(p->Exclude, std::vector<std::string>{"x"});
    EXPECT_TRUE(p->Merge);
    ASSERT_TRUE(p->Mapping.has_value());
    EXPECT_EQ(p->Mapping->Gid[1], 1001);
  }
  // Absent fields are no error at this stage; the source is simply empty.
  auto empty = NewFileCopyConfig("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Source, "");
}

TEST(NewFileCopyConfig, NeitherBase64NorJsonIsUnmarshalError) {
  // A space or a bracket is not base64, so "not json" and "[]" are taken as plain text. The latter
  // is valid JSON but an array, not an object. "null" has four base64 characters and so turns into
  // three bytes before the JSON parser sees it.
  const struct {
    const char* arguments;
    const char* prefix;
  } kCases[] = {
      {"not json", "unmarshal failed: invalid JSON: "},
      {"null", "unmarshal failed: "},  // valid base64 of bytes that are no JSON
      {"bnVsbA==", "unmarshal failed: the request is null"},
      {"[]", "unmarshal failed: json: cannot unmarshal array"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments);
    auto p = NewFileCopyConfig(c.arguments);
    ASSERT_FALSE(p.ok());
    // Only the start is compared, because detail from the parser may follow.
    EXPECT_TRUE(p.error().Message().starts_with(c.prefix)) << p.error().Message();
  }
}

TEST(FileCopyCommand, CopiesTheTreeNamedByArguments) {
  tree_testing::TempDir tmp;
  tree_testing::BuildTree(tmp / "src", {{"a", 'd'}, {"a/f", 'f', "content"}, {"x", 'f', "skip"}});
  const ovra::VersionInfo version{"1", "2", "3", "4", "5"};
  auto root = NewRootCmd(version, "quill-agent");
  // The / binds tighter than the +, so each path is complete before it is joined into the JSON.
  const std::string json = R"({"source":")" + tmp / "src" + R"(/","destination":")" + tmp / "dst" +
                           R"(/","exclude":["x"]})";
  auto cmd = root->Parse({"file-copy", "--arguments", json});
  ASSERT_TRUE(cmd.ok()) << cmd.error().Message();
  ASSERT_NE(*cmd, nullptr);
  EXPECT_EQ((*cmd)->Name(), "file-copy");
  // Parse only selects the command and sets its flags. The test calls the two callbacks itself,
  // pre_run first, since run reads the input that pre_run fills.
  ASSERT_FALSE((*cmd)->pre_run(**cmd));
  const base::Error err = (*cmd)->run(**cmd);
  ASSERT_FALSE(err) << err.Message();
  // The entries of src land directly in dst, which did not exist before, and the excluded x is
  // absent.
  EXPECT_EQ(tree_testing::ReadTree(tmp / "dst"),
            (std::map<std::string, std::string>{{"a", "d"}, {"a/f", "f:content"}}));
}

TEST(FileCopyCommand, CopyFailureIsTheCommandsError) {
  tree_testing::TempDir tmp;
  base::OsFileSystem fs;
  // Filling the struct directly skips flag parsing. Nothing creates "missing", so the copy has no
  // source.
  FileCopyInput input{R"({"source":")" + tmp / "missing" + R"(","destination":")" + tmp / "d" +
                      R"("})"};
  EXPECT_EQ(RunFileCopy(base::Context::Background(), fs, input).Message(),
            "source directory doesn't exist");
}

// With merge off, a request the copy took wrongly would empty the directory it landed on.
TEST(FileCopyCommand, PoisonedPathsAreRefusedAndEmptyNothing) {
  tree_testing::TempDir tmp;
  tree_testing::BuildTree(tmp / "src", {});
  tree_testing::BuildTree(tmp / "victim", {{"precious", 'f', "keep"}});
  base::OsFileSystem fs;
  const struct {
    std::string destination;  // as JSON text
    std::string error;
  } kCases[] = {
      {tmp / "victim" + R"(\u0000/elsewhere)",
       "destination path \"" + tmp / "victim" + "\\x00/elsewhere\" contains a NUL byte"},
      {tmp / "src/../victim//", "source " + tmp / "victim/ and destination " +
                                    tmp / "src/../victim//" +
                                    " overlap: they are the same directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.destination);
    // The source is chosen by the expected error. The overlap message starts with "source", so
    // that case copies victim onto itself; the NUL case starts with "destination" and uses the
    // empty src.
    const std::string source = c.error.starts_with("source") ? tmp / "victim/" : tmp / "src/";
    FileCopyInput input{R"({"source":")" + source + R"(","destination":")" + c.destination +
                        R"(","merge":false})"};
    EXPECT_EQ(RunFileCopy(base::Context::Background(), fs, input).Message(), c.error);
    // Since src is empty and merge is off, a copy that went ahead in the NUL case would have
    // removed "precious".
    EXPECT_EQ(tree_testing::ReadTree(tmp / "victim"),
              (std::map<std::string, std::string>{{"precious", "f:keep"}}));
  }
}

}  // namespace
}  // namespace agent::cpanel
