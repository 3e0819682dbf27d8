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

// zlib's own gzip member of `text`, written in one call.
std::string ZlibGzip(const std::string& text, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return "<init>";
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<deflate>";
}

// The writer frames the member itself: its header and its trailer (checksum, size) must be
// zlib's to the byte, whatever the level, the size and how the text is cut into writes (empty
// ones between, a null view among them); the stored level's blocks may fall elsewhere.
TEST(GzipWriter, WritesTheSameMemberAsZlibsGzipWrapper) {
  std::string rows;
  for (int i = 0; i < 20000; ++i) rows += "(" + std::to_string(i * 7919 % 100003) + ",'r'),";
  const std::string binary = [] {
    std::string b(300000, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761U) >> 13);
    return b;
  }();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {{"empty", ""}, {"one byte", "x"}, {"rows", rows}, {"binary", binary}};
  for (const auto& c : cases) {
    for (int level : {Z_NO_COMPRESSION, Z_BEST_SPEED, Z_DEFAULT_COMPRESSION, Z_BEST_COMPRESSION}) {
      for (std::size_t piece : {std::size_t{1} << 20, std::size_t{4093}}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << ", level " << level << ", pieces of " << piece);
        exec::StringWriter file;
        GzipWriter gzip(file, level);
        for (std::size_t at = 0; at < c.text.size(); at += piece) {
          ASSERT_TRUE(gzip.Write(std::string_view(c.text).substr(at, piece)).ok());
          ASSERT_EQ(gzip.Write(std::string_view()).value(), 0u);
          ASSERT_EQ(gzip.Write(std::string_view(c.text).substr(at, 0)).value(), 0u);
        }
        ASSERT_FALSE(gzip.Close());
        const std::string zlibs = ZlibGzip(c.text, level);
        ASSERT_GE(file.str().size(), 18u);
        EXPECT_EQ(file.str().substr(0, 10), zlibs.substr(0, 10));
        EXPECT_EQ(file.str().substr(file.str().size() - 8), zlibs.substr(zlibs.size() - 8));
        EXPECT_TRUE(Decompressed(file.str()) == c.text);
      }
    }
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
