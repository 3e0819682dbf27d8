/*
 * Reads the options stored in the first session of a metadata stream and opens a pair of streams
 * as an archive. CheckArchiveOptions builds a temporary stream manager, lets HeaderUnitProducer
 * offer at most one unit, loads a session from it and copies the session's fields into fresh
 * options. CheckArchiveSchema compares one of those fields, and OpenInputArchive hands the same
 * option check to the archive as a callback.
 */
#include "plugin/archive/open_archive.h"

#include <algorithm>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/block/input_stream_manager.h"
#include "plugin/archive/block/input_streams.h"
#include "plugin/archive/block/simple_input_stream.h"
#include "plugin/archive/internal/facade/empty_attribute_enumerator.h"
#include "plugin/archive/internal/facade/input_archive_impl.h"
#include "plugin/archive/internal/facade/slice_enumerator.h"
#include "plugin/archive/internal/read/input_session.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x5C03A81E94D27B61;
constexpr uint64_t kCheckCacheBytes = 0x1000000;
// The session header must start this close to the data start; a damaged first unit is stepped
// over in padding units.
constexpr uint64_t kHeaderSearchBytes = 256;

// Session-information record (tag 67) fields read back here.
constexpr uint64_t kSessionFlagBit = 1;
constexpr uint64_t kUncompressedBit = 2;
// The flags fill the first 8 bytes; then come 4 bytes at 8, 4 at 12 and 2 at 16, so the last field
// ends at byte 18.
constexpr size_t kPaddingUnitOffset = 8;
constexpr size_t kHashBlockSizeOffset = 12;
constexpr size_t kSchemaOffset = 16;

// Hands out the first valid unit near the data start, then ends.
class HeaderUnitProducer : public PositionProducer {
 public:
  explicit HeaderUnitProducer(InputStreamManager& manager)
      : manager_(manager),
        start_(manager.GetDataStartPosition()),
        position_(start_),
        limit_(std::min(manager.GetDataEnd(), start_ + kHeaderSearchBytes)) {}

  StreamPosition GetNextPosition() override {
    // After a failed search the position stands at the limit, so the search is not repeated.
    if (handed_out_ || position_ != start_) return kInvalidPosition;
    const uint64_t padding = manager_.GetPaddingSize();
    // Goes from boundary to boundary: from 0 with a padding of 128 it probes 0 and 128 and stops
    // at 256.
    for (uint64_t at = position_; at < limit_; at = (at / padding + 1) * padding) {
      if (manager_.ProbeUnit(at, UnitCheck::kTrailer) == UnitState::kValid) {
        handed_out_ = true;
        return {at, 0};
      }
    }
    position_ = limit_;
    return kInvalidPosition;
  }

 private:
  InputStreamManager& manager_;
  const uint64_t start_;
  uint64_t position_;
  const uint64_t limit_;
  bool handed_out_ = false;
};

ri_file& InputFileOf(Stream& stream) {
  ri_file* file = stream.GetInputFile();
  if (file == nullptr) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  return *file;
}

void ApplySession(const InputSession& session, ArchiveOptions& options) {
  const auto& info = session.GetSessionInfoRecord();
  const auto flags = GetLittleEndian<uint64_t>(info.data());
  // The stored bit means uncompressed, so a clear bit turns compression on. That includes a
  // session whose loading stopped before its information record.
  if ((flags & kUncompressedBit) == 0) options.EnableMetadataCompression();
  if ((flags & kSessionFlagBit) != 0) options.SetSessionFlag(true);
  const uint16_t format = session.GetFormatVersion();
  if (format != 0 && options.GetFormatNumber() == 0) options.SetFormatNumber(format);
  const auto schema = GetLittleEndian<uint16_t>(info.data() + kSchemaOffset);
  // A zero here, as in the two fields below, means nothing was stored and leaves the default in
  // place.
  if (schema != 0) options.SetSchemaNumber(schema);
  const auto hash_block_size = GetLittleEndian<uint32_t>(info.data() + kHashBlockSizeOffset);
  if (hash_block_size != 0) options.SetHashBlockSize(hash_block_size);
  const auto padding_unit = GetLittleEndian<uint32_t>(info.data() + kPaddingUnitOffset);
  if (padding_unit != 0) options.SetDataPaddingUnit(padding_unit);
}

}  // namespace

std::shared_ptr<ArchiveOptions> CheckArchiveOptions(Stream& metadata) {
  InputStreamManager manager(InputFileOf(metadata), true, kCheckCacheBytes, nullptr);
  const uint64_t padding = manager.GetPaddingSize();
  const uint64_t start = (manager.GetDataStartPosition() + padding - 1) / padding * padding;
  auto options = std::make_shared<ArchiveOptionsImpl>();
  // No bytes follow the aligned data start, so there is no session to read; this is not the error
  // of a missing header.
  if (start == manager.GetDataEnd()) return options;

  // Both the stream and its producer refer to `manager`, which is declared earlier and so outlives
  // them.
  SequenceInputStream stream(manager, std::make_unique<HeaderUnitProducer>(manager));
  InputSession session;
  // Every other ending is accepted: the header may end the stream early, and versions are
  // checked when the sessions are loaded.
  if (LoadSession(session, stream) == SessionLoad::kNoSession) {
    throw MakeNoSessionError(TARVO_ERROR_SITE(kSiteConstant));
  }
  ApplySession(session, *options);
  return options;
}

void CheckArchiveSchema(Stream& metadata, uint16_t expected) {
  // Without this, an empty file would report the default schema 0 and fail against any other
  // expected value.
  if (InputFileOf(metadata).GetSize() == 0) return;
  if (CheckArchiveOptions(metadata)->GetSchemaNumber() != expected) {
    throw MakeUnsupportedVersionError(TARVO_ERROR_SITE(kSiteConstant));
  }
}

std::unique_ptr<Archive> OpenInputArchive(std::unique_ptr<Stream> metadata,
                                          std::unique_ptr<Stream> data) {
  // A metadata stream without a file is refused while InputArchiveImpl is being constructed;
  // nothing is checked before that.
  return std::make_unique<InputArchiveImpl>(std::move(metadata), std::move(data),
                                            CheckArchiveOptions, MakeEmptyAttributeEnumerator,
                                            MakeSliceEnumerator);
}

}  // namespace ArchiveApi
