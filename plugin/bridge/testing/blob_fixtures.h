// Blob contents and helpers for the tests of the copy decorators. Header-only.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "plugin/foundation/text/buffer.h"
#include "plugin/items/item_writer.h"
#include "plugin/streams/crypt/data_key.h"

namespace AppBackup::testing {

// Bytes that no compressor shrinks.
inline std::string RandomBytes(std::size_t size, std::uint32_t seed = 7) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator());
  return out;
}

// Text that compresses well.
inline std::string TextBytes(std::size_t size) {
  static const std::string kWords = "mail site database account domain ";
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; out.size() < size; ++i) out += kWords[(i * 7) % kWords.size()];
  out.resize(size);
  return out;
}

inline bool IsLz4Frame(const std::string& stored) {
  return stored.size() >= 4 && static_cast<unsigned char>(stored[0]) == 0x04 &&
         static_cast<unsigned char>(stored[1]) == 0x22 &&
         static_cast<unsigned char>(stored[2]) == 0x4D &&
         static_cast<unsigned char>(stored[3]) == 0x18;
}

// An AES-256 data key with fixed key bytes.
inline Crypto::DataKey TestDataKey() {
  Crypto::DataKey key{Crypto::kAesKeyFormat};
  for (std::uint8_t i = 0; i < 32; ++i) key.push_back(static_cast<std::uint8_t>(i * 11 + 3));
  return key;
}

// Writes `content` through a blob stream of `writer`, in pieces of `piece` bytes, and closes it.
inline void WriteStreamedBlob(ItemWriter& writer, std::uint8_t tag, const std::string& content,
                              std::size_t piece = 65536) {
  auto stream = writer.CreateBlob(BlobRecord{BlockInfo{tag, 0}, nullptr});
  for (std::size_t at = 0; at < content.size(); at += piece) {
    const std::string part = content.substr(at, piece);
    stream->Write(CreateBufferOverBlob(std::vector<std::uint8_t>(part.begin(), part.end())));
  }
  stream->Close();
}

inline BlobRecord WholeBlob(std::uint8_t tag, const std::string& content) {
  return BlobRecord{BlockInfo{tag, 0},
                    std::shared_ptr<Buffer>(CreateBufferOverBlob(
                        std::vector<std::uint8_t>(content.begin(), content.end())))};
}

// A target writer for blob tests: only CreateBlob, the derived class's, does anything.
class BlobOnlyItemWriter : public ItemWriter {
 public:
  void WriteProperties(std::uint32_t, PropertyMapHolder) override {}
  std::shared_ptr<PathBuilder> GetPath() const override { return nullptr; }
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t, const ItemUid&) override {
    return nullptr;
  }
  void AddChildReference(const std::u16string&) override {}
  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t, const ItemUid&) override {
    return nullptr;
  }
  void RemoveChild(const std::u16string&) override {}
  void Close() override {}
};

}  // namespace AppBackup::testing
