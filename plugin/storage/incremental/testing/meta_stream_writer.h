// Writers of Incremental meta streams for tests, fuzz seeds and benchmarks: the records of
// records.h on the real `FlatSerializer`, and a builder that lays out a whole meta stream with
// encrypted ranges, the bunch meta record, the footer and its trailer. The storage itself never
// writes these streams. One thread at a time; errors are the serializer's and the crypt layer's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/file/model/file_object.h"
#include "plugin/storage/incremental/records.h"

namespace incremental_testing {

using Bytes = std::vector<std::uint8_t>;

struct RecordFormat {
  std::uint8_t format_version = 3;
  std::uint8_t content_version = 2;
  std::uint32_t options = 0;  // kFlatUtf8Strings writes names as UTF-8
};

Bytes WriteItemHeader(const AppBackup::Incremental::IncrementalItemHeader& header,
                      RecordFormat format = {});
// The same with the map entries as given, so a key may repeat; the header's maps are ignored.
using PropertyEntries =
    std::vector<std::pair<std::uint32_t, std::shared_ptr<const AppBackup::PropertyMap>>>;
using BlobEntries = std::vector<std::pair<std::uint8_t, AppBackup::Incremental::BlobRecord>>;
Bytes WriteItemHeaderEntries(const AppBackup::Incremental::IncrementalItemHeader& header,
                             const PropertyEntries& properties, const BlobEntries& blobs,
                             RecordFormat format = {});
// Content version 3 (the default here) writes archive versions and property names.
Bytes WriteBunchMeta(const AppBackup::Incremental::BunchMeta& meta,
                     RecordFormat format = {3, 3, 0});
Bytes WriteFooterRecord(const AppBackup::Incremental::BunchFooter& footer);

// Lays out a meta stream: records, encrypted windows of records, then `Finish`.
class MetaStreamBuilder {
 public:
  // Appends a record outside any window; returns its position.
  std::int64_t Append(const Bytes& record);
  // Records appended until `EndEncrypted` form one encrypted window; their positions count from
  // the window's start in the decrypted data.
  void BeginEncrypted(std::u16string password);
  void EndEncrypted();
  // The bunch meta record, the footer and the trailer; the builder is spent.
  Bytes Finish(const AppBackup::Incremental::BunchMeta& meta, RecordFormat meta_format = {3, 3, 0});

  std::uint64_t size() const { return stream_.size(); }

 private:
  Bytes stream_;
  std::vector<AppBackup::Incremental::EncryptedRange> ranges_;
  bool encrypting_ = false;
  std::u16string password_;
  Bytes plain_;  // the open window's records before encryption
};

// A file over a copy of `bytes`, at position 0.
std::unique_ptr<ri_file> MemoryRiFile(const Bytes& bytes);

// A trailer: the footer's length as 8 little-endian bytes.
Bytes Trailer(std::uint64_t footer_size);

}  // namespace incremental_testing
