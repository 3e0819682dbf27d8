// `InputStreamManager`: the reading side of one archive stream. It locates a unit block by its
// offset, validates its header, check header and trailer, unpacks its content lazily (only up to
// the bytes asked for) and keeps loaded units in a cache bounded by a byte limit, least recently
// used first out. A stored unit's payload is left in the file past its first bytes: large reads
// go straight to the caller's buffer, small ones through pieces the unit keeps. Unit information
// from the metadata lets it know a unit's words before reading it.
//
// The archive file is borrowed and must outlive the manager. Every cache operation is atomic under
// the manager's own mutex; the optional shared mutex (the archive's, for the data stream) is held
// while a read finds or loads its unit, and each unit copies under its own mutex. Units are shared:
// an evicted unit lives while a reader holds it.
// Damaged units count as absent (state 0, 0 bytes read); file errors are thrown as they are.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "plugin/archive/block/internal/output_compression_unit.h"
#include "plugin/archive/block/simple_input_stream.h"

class ri_file;
class pread_file;

namespace ArchiveApi {

inline constexpr uint64_t kMetadataUnitCacheBytes = 0x1000000;
inline constexpr uint64_t kDataUnitCacheBytes = 0x2000000;
inline constexpr uint32_t kMetadataDefaultPaddingUnit = 128;
// Raw reads and unpacked portions never pass this.
inline constexpr uint32_t kInputChunkBytes = 0x200000;
inline constexpr uint32_t kUnknownWord = 0xFFFFFFFF;
inline constexpr uint32_t kUnknownSize = 0xFFFFFFFF;

enum class UnitState : uint32_t {
  kAbsent = 0,     // not checked, or no unit
  kDamaged = 1,    // the header reads but the asked check failed; still readable
  kValid = 2,      //
  kDescribed = 3,  // known from unit information, not checked
  kBeyondEnd = 4,  // starts at or reaches past the data end
};

enum class UnitCheck : uint32_t {
  kQuick = 0,    // opens and unpacks its first bytes
  kTrailer = 1,  // the trailer word matches the header
  kFull = 2,     // trailer, and the whole content unpacks to its stated size
};

class InputCompressionUnit;

// A reader's hold on the unit it last read from, so reads in a row from one unit skip the cache's
// lookup. The held unit lives on when the cache evicts it, as any unit a reader holds.
struct HeldUnit {
  uint64_t offset = 0;
  std::shared_ptr<InputCompressionUnit> unit;
};
struct UnitHandle;

// Unit-information entries of one range, read from their stream once and then shared by every map
// the range is copied into.
class UnitInfoRange {
 public:
  UnitInfoRange(uint64_t last_offset, std::unique_ptr<SimpleInputStream> entries)
      : last_offset_(last_offset), stream_(std::move(entries)) {}
  uint64_t last_offset() const { return last_offset_; }
  // The 16-byte entries up to the stream's end (a short entry ends it).
  const std::vector<CommonUnitInfo>& Entries();

 private:
  uint64_t last_offset_;
  std::unique_ptr<SimpleInputStream> stream_;
  std::vector<CommonUnitInfo> entries_;
  bool read_ = false;
};

// Keyed by each range's first unit offset.
using UnitInfoMap = std::map<uint64_t, std::shared_ptr<UnitInfoRange>>;

void AddUnitInfoRange(UnitInfoMap& map, uint64_t first_offset, uint64_t last_offset,
                      std::unique_ptr<SimpleInputStream> entries);
void CopyUnitInfoMap(const UnitInfoMap& from, UnitInfoMap& to);

// Walks every entry of every range in offset order, reading each range whole before the next.
class RawUnitInfoIterator : public UnitInfoSource {
 public:
  explicit RawUnitInfoIterator(std::vector<std::shared_ptr<UnitInfoRange>> ranges);
  const CommonUnitInfo& Current() const override { return ranges_[range_]->Entries()[entry_]; }
  void Next() override;
  bool IsValid() const override { return range_ < ranges_.size(); }

 private:
  // Moves past used-up ranges.
  void Settle();

  std::vector<std::shared_ptr<UnitInfoRange>> ranges_;
  size_t range_ = 0;
  size_t entry_ = 0;
};

class InputStreamManager {
 public:
  InputStreamManager(ri_file& file, bool metadata, uint64_t cache_limit,
                     std::recursive_mutex* shared_mutex);
  ~InputStreamManager();
  InputStreamManager(const InputStreamManager&) = delete;
  InputStreamManager& operator=(const InputStreamManager&) = delete;

  void UpdateFormatVersion(uint16_t format_number);
  uint16_t GetFormatVersion() const { return format_number_; }
  std::recursive_mutex* GetMutex() const { return shared_mutex_; }
  bool IsMetadata() const { return metadata_; }
  uint32_t GetPaddingSize() const { return padding_size_; }
  uint64_t GetDataEnd() const { return data_end_; }
  // The file's "GDSP" answer; 0 when it does not know the request.
  uint64_t GetDataStartPosition();

  // `packed_size` (optional) gets the unit's header word, all ones when none was read.
  UnitState ProbeUnit(uint64_t offset, UnitCheck check, uint32_t* packed_size = nullptr);
  bool CheckUnit(uint64_t offset, UnitCheck check);
  // The four bytes at `offset` as they are in the file, none past its end; and, when a whole
  // padding block starts there (its trailer matching), where it ends.
  std::optional<uint32_t> ReadRawWord(uint64_t offset);
  std::optional<uint64_t> FindPaddingBlockEnd(uint64_t offset);
  // The block's offset and length (packed size + 4) of a loadable unit.
  bool GetUnitExtent(uint64_t offset, uint64_t* position, uint32_t* total_size);
  // 0 when no unit loads there.
  uint8_t GetUnitBlockType(uint64_t offset);
  uint32_t GetUnpackedSize(uint64_t offset);
  // Copies up to `count` content bytes from `position`; 0 when no unit loads there. 0x1703E8 for a
  // position past the content, 0x1703F5 when the unit fails to unpack.
  uint32_t ReadAt(uint64_t unit_offset, uint32_t position, void* destination, uint32_t count);
  // The same, through `held`, which then holds the unit at `unit_offset`.
  uint32_t ReadAt(HeldUnit& held, uint64_t unit_offset, uint32_t position, void* destination,
                  uint32_t count);

  void AddUnitInfo(const UnitInfoMap& map);
  std::unique_ptr<RawUnitInfoIterator> CreateRawUnitInfoIterator();

  // Cache facts, for tests and the benchmark.
  uint64_t GetCacheSize();
  size_t GetLoadedUnitCount();

 private:
  friend class InputCompressionUnit;

  UnitHandle& FindHandle(uint64_t offset);
  std::shared_ptr<InputCompressionUnit> LoadUnit(uint64_t offset, bool cache);
  void InsertIntoCache(UnitHandle& handle, std::shared_ptr<InputCompressionUnit> unit);
  void Recharge(const InputCompressionUnit& unit, uint64_t offset, uint64_t charged);
  // The unit's header word, loading it when not known; 0 when no unit loads there.
  uint32_t KnownWord(uint64_t offset);
  void EvictToFit(uint64_t incoming);
  void Evict(UnitHandle& handle);
  UnitState JudgeUnit(uint64_t offset, InputCompressionUnit& unit, UnitCheck check);
  uint32_t PreadSome(uint64_t offset, void* buffer, uint32_t size);
  // The memory of the piece a stored unit refills: the last one a unit let go, else new.
  // Sequential small reads open unit after unit, and a fresh piece each time faults in new pages.
  std::unique_ptr<UnitBuffer> TakeStoredPiece();
  void KeepStoredPiece(std::unique_ptr<UnitBuffer> piece);

  uint32_t padding_size_ = 0;
  ri_file& file_;
  uint64_t data_end_ = 0;
  uint16_t format_number_ = 0;
  bool metadata_;
  std::recursive_mutex* shared_mutex_;
  std::unique_ptr<pread_file> owned_pread_;
  pread_file* pread_ = nullptr;
  std::mutex piece_mutex_;
  std::unique_ptr<UnitBuffer> spare_piece_;  // under piece_mutex_

  std::recursive_mutex cache_mutex_;
  std::unordered_map<uint64_t, std::unique_ptr<UnitHandle>> handles_;
  UnitInfoMap unit_info_;
  std::map<uint64_t, CommonUnitInfo> known_units_;
  std::list<uint64_t> lru_;  // front: most recently used
  uint64_t cache_size_ = 0;
  uint64_t cache_limit_;
};

}  // namespace ArchiveApi
