#include "agents/core/files/gzip.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::core {
namespace {

// Takes what it is given until `room` runs out, then refuses.
class LimitedWriter final : public exec::Writer {
 public:
  explicit LimitedWriter(std::size_t room) : room_(room) {}
  base::Result<std::size_t> Write(std::string_view data) override {
    if (data.size() > room_) return base::NewError("no room");
    room_ -= data.size();
    text_.append(data);
    return data.size();
  }
  const std::string& text() const { return text_; }

 private:
  std::size_t room_;
  std::string text_;
};

std::string Decompressed(const std::string& compressed) {
  exec::StringReader in(compressed);
  auto gzip = GzipReader::Open(in);
  if (!gzip) return "<" + gzip.error().Message() + ">";
  exec::StringWriter out;
  if (base::Error err = exec::Copy(**gzip, out)) return "<" + err.Message() + ">";
  return out.str();
}

// The plain copy is the text as written, the file its gzip stream, at every level.
TEST(GzipWriter, PlainCopyTakesTheTextAsWritten) {
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  for (int level : {Z_NO_COMPRESSION, Z_BEST_SPEED, Z_DEFAULT_COMPRESSION}) {
    SCOPED_TRACE(level);
    exec::StringWriter file, plain;
    GzipWriter gzip(file, level, &plain);
    for (std::size_t at = 0; at < text.size(); at += 4096) {
      ASSERT_TRUE(gzip.Write(std::string_view(text).substr(at, 4096)).ok());
    }
    ASSERT_FALSE(gzip.Close());
    EXPECT_EQ(plain.str(), text);
    EXPECT_EQ(Decompressed(file.str()), text);
  }
}

// A plain copy that fails ends the writer as a failing file does: nothing more reaches either.
TEST(GzipWriter, AFailingPlainCopyEndsTheWriter) {
  exec::StringWriter file;
  LimitedWriter plain(6);
  GzipWriter gzip(file, Z_NO_COMPRESSION, &plain);
  ASSERT_TRUE(gzip.Write("first ").ok());
  auto refused = gzip.Write("second");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "no room");
  EXPECT_FALSE(gzip.Write("third").ok());
  EXPECT_EQ(gzip.Close().Message(), "no room");
  EXPECT_EQ(plain.text(), "first ");
}

}  // namespace
}  // namespace agent::core
