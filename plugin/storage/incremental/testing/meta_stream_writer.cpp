/*
 * Serializes item headers, bunch metas and footers field by field and joins them into the byte
 * layout of a meta stream. The record writers are independent of each other and return finished
 * byte vectors; `MetaStreamBuilder` collects such vectors, either straight into its stream or into
 * a plaintext window that is encrypted as a whole. `Finish` then adds the bunch meta, a footer
 * holding its position and the encrypted ranges, and a trailer holding the footer's size, so a
 * reader can find its way from the end of the stream. Field numbers and their order are the
 * format, and changing either changes what a reader sees.
 */
#include "plugin/storage/incremental/testing/meta_stream_writer.h"

#include <memory>
#include <utility>

#include "plugin/file/scratch/memory_file.h"
#include "plugin/serialize/flat_serializer.h"
#include "plugin/serialize/property_records.h"
#include "plugin/streams/crypt/crypt_stream.h"

namespace incremental_testing {
namespace {

using namespace AppBackup::Incremental;

constexpr std::int32_t kAes256 = 3;

FlatSerializer Begin(const RecordFormat& format) {
  FlatSerializer writer(format.format_version, format.content_version, format.options);
  writer.Reset();
  return writer;
}

// Lays out a list as its count in field 1, followed by each element under a field byte 2. `write`
// adds the element's own fields, whose numbers start again at 1. An empty list is just the count
// 0.
template <class Element, class WriteElement>
void WriteRecords(FlatSerializer& writer, const std::vector<Element>& elements,
                  WriteElement write) {
  writer.WritePod(1, kFlatVarUInt, std::uint64_t{elements.size()});
  for (const Element& element : elements) {
    writer.WriteByteField(2);
    write(element);
  }
}

// Both numbers are signed in the struct and unsigned in the record. A negative one is written as
// its two's complement, so -1 becomes the largest 64-bit value.
void WriteDescriptor(FlatSerializer& writer, const ItemDescriptor& item) {
  writer.WritePod(1, kFlatVarUInt, static_cast<std::uint64_t>(item.position));
  writer.WritePod(2, kFlatUInt64, static_cast<std::uint64_t>(item.backup_time));
  writer.Write(3, item.name);
}

}  // namespace

// Turns the two maps into entry lists, so that regular headers and those with repeated keys share
// one layout.
Bytes WriteItemHeader(const IncrementalItemHeader& header, RecordFormat format) {
  return WriteItemHeaderEntries(header, {header.properties.begin(), header.properties.end()},
                                {header.blobs.begin(), header.blobs.end()}, format);
}

Bytes WriteItemHeaderEntries(const IncrementalItemHeader& header, const PropertyEntries& properties,
                             const BlobEntries& blobs, RecordFormat format) {
  FlatSerializer writer = Begin(format);
  writer.WritePod(1, kFlatUInt32, header.rank);
  writer.WriteByteField(2);
  WriteItemUid(writer, header.uid);
  writer.WriteByteField(3);
  // The count is that of the entries and not of distinct keys: two entries with rank 1 give a
  // count of 2, and both are written. That lets a test produce a record no map could hold.
  writer.WritePod(1, kFlatVarUInt, std::uint64_t{properties.size()});
  for (const auto& [rank, map] : properties) {
    writer.WriteByteField(2);
    writer.WritePod(1, kFlatUInt32, rank);
    writer.WriteByteField(2);
    WriteSharedPropertyMap(writer, map);
  }
  writer.WriteByteField(4);
  writer.WritePod(1, kFlatVarUInt, std::uint64_t{blobs.size()});
  for (const auto& [tag, blob] : blobs) {
    writer.WriteByteField(2);
    writer.WritePod(1, kFlatByte, tag);
    writer.WriteByteField(2);
    // The blob is nested two levels deep: next to the tag stands a record with the rank, and
    // inside that one the range with position and size.
    writer.WritePod(1, kFlatUInt32, blob.rank);
    writer.WriteByteField(2);
    writer.WritePod(1, kFlatVarUInt, blob.position);
    writer.WritePod(2, kFlatVarUInt, blob.size);
  }
  writer.WriteByteField(5);
  WriteRecords(writer, header.referenced_children,
               [&](const AppBackup::ItemUid& uid) { WriteItemUid(writer, uid); });
  writer.WriteByteField(6);
  WriteRecords(writer, header.direct_children,
               [&](const ItemDescriptor& child) { WriteDescriptor(writer, child); });
  return writer.TakeResult();
}

Bytes WriteBunchMeta(const BunchMeta& meta, RecordFormat format) {
  FlatSerializer writer = Begin(format);
  writer.WriteByteField(1);
  WriteRecords(writer, meta.chains, [&](const ChainTimeRange& range) {
    writer.WritePod(1, kFlatVarUInt, static_cast<std::uint64_t>(range.chain_id));
    writer.WritePod(2, kFlatUInt64, static_cast<std::uint64_t>(range.first_backup_time));
    writer.WritePod(3, kFlatUInt64, static_cast<std::uint64_t>(range.last_backup_time));
  });
  writer.WriteByteField(2);
  WriteRecords(writer, meta.roots, [&](const RootItemDescriptor& root) {
    writer.WriteByteField(1);
    WriteDescriptor(writer, root.item);
    writer.WriteByteField(2);
    writer.WritePod(1, kFlatVarUInt, static_cast<std::uint64_t>(root.data_offset));
    writer.WritePod(2, kFlatVarUInt, static_cast<std::uint64_t>(root.data_size));
    // Leaves the lambda for this root and not the whole writer. Older content versions end a root
    // after its data range, and the following roots are still written.
    if (format.content_version < kBunchMetaNamesContentVersion) return;
    writer.WritePod(3, kFlatUInt32, root.archive_version);
    writer.WriteByteField(4);
    writer.WritePod(1, kFlatVarUInt, std::uint64_t{root.property_names.size()});
    // Empty names are written too, because a name's index is its id: dropping the first of {"",
    // "one"} would move "one" from 1 to 0.
    for (const std::string& name : root.property_names) {
      writer.WriteBuffer(2, kFlatByteString, name.data(), static_cast<std::uint32_t>(name.size()));
    }
  });
  return writer.TakeResult();
}

Bytes WriteFooterRecord(const BunchFooter& footer) {
  FlatSerializer writer = Begin({3, 1, 0});
  writer.WritePod(1, kFlatVarUInt, footer.meta_position);
  writer.WriteByteField(2);
  WriteRecords(writer, footer.encrypted_ranges, [&](const EncryptedRange& range) {
    writer.WritePod(1, kFlatVarUInt, range.begin);
    writer.WritePod(2, kFlatVarUInt, range.end);
  });
  return writer.TakeResult();
}

std::unique_ptr<ri_file> MemoryRiFile(const Bytes& bytes) {
  std::unique_ptr<Common::MemoryFile> file = CreateMemoryFile();
  std::uint32_t done = 0;
  file->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done);
  // Writing leaves the position at the end, so without the rewind a reader would start behind the
  // data.
  file->Seek(0);
  return file;
}

// The lowest byte comes first: a size of 300, which is 0x12C, gives 2C 01 and six zero bytes.
Bytes Trailer(std::uint64_t footer_size) {
  Bytes bytes(8);
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(footer_size >> (8 * i));
  return bytes;
}

std::int64_t MetaStreamBuilder::Append(const Bytes& record) {
  if (encrypting_) {
    // The window will start where the stream ends now, and the offset inside it is counted in
    // plaintext. With 100 bytes in the stream, a first record of 40 bytes gets 100 and the next
    // one 140, whatever size the encrypted data takes.
    const auto position = static_cast<std::int64_t>(stream_.size() + plain_.size());
    plain_.insert(plain_.end(), record.begin(), record.end());
    return position;
  }
  const auto position = static_cast<std::int64_t>(stream_.size());
  stream_.insert(stream_.end(), record.begin(), record.end());
  return position;
}

void MetaStreamBuilder::BeginEncrypted(std::u16string password) {
  encrypting_ = true;
  password_ = std::move(password);
  plain_.clear();
}

void MetaStreamBuilder::EndEncrypted() {
  // The target is shared with the encrypting file, which is destroyed at the end of the inner
  // scope. The encrypted size is read after that, when nothing more can be written to it.
  std::shared_ptr<Common::MemoryFile> target = CreateMemoryFile();
  {
    // One block: every block costs a key derivation.
    std::unique_ptr<o_file> writing =
        Backup::Streams::Crypto::CreateEncryptingRIOFile(target, password_, kAes256);
    std::uint32_t done = 0;
    writing->Write(plain_.data(), static_cast<std::uint32_t>(plain_.size()), &done);
    writing->Flush();
  }
  const std::uint64_t begin = stream_.size();
  const std::uint64_t size = target->GetSize();
  stream_.insert(stream_.end(), target->GetData(), target->GetData() + size);
  // The range is half-open and measured in encrypted bytes: 64 of them appended at 100 give {100,
  // 164}.
  ranges_.push_back({begin, begin + size});
  encrypting_ = false;
  plain_.clear();
}

Bytes MetaStreamBuilder::Finish(const BunchMeta& meta, RecordFormat meta_format) {
  BunchFooter footer;
  // Taken before the meta record is appended, so it is the record's first byte. An open window
  // must be ended before this, because its records reach the stream through `EndEncrypted` alone.
  footer.meta_position = stream_.size();
  footer.encrypted_ranges = ranges_;
  const Bytes meta_record = WriteBunchMeta(meta, meta_format);
  stream_.insert(stream_.end(), meta_record.begin(), meta_record.end());
  const Bytes footer_record = WriteFooterRecord(footer);
  stream_.insert(stream_.end(), footer_record.begin(), footer_record.end());
  // Counts the footer without the trailer itself. The footer therefore starts at the stream's size
  // minus 8 minus this number.
  const Bytes trailer = Trailer(footer_record.size());
  stream_.insert(stream_.end(), trailer.begin(), trailer.end());
  return std::move(stream_);
}

}  // namespace incremental_testing
