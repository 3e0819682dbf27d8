// `OutputStreamManagerImpl` turns one archive stream (an output file written at its end) into a
// sequence of blocks: it makes the output streams of the stream, queues their finished units to the
// process-wide stream writer, gathers small streams into one unit, keeps the stream's sticky error,
// the data size per kind and the list of written units. Driven by one thread at a time; only the
// unit list is shared with the stream's write thread (under its own mutex). The destructor waits
// for the stream's queue; flush before destroying, or a gathered unit is dropped. Errors are
// returned as values where the slots say so, thrown otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "platform/hostcommon/error.h"
#include "plugin/archive/block/internal/output_compression_unit.h"
#include "plugin/archive/block/output_streams.h"

class file_object;
class o_file;
class ro_file;

namespace ArchiveApi {

class StreamWriter;
class FlushOffsetHolderImpl;

inline constexpr uint32_t kDataKindNonResident = 0;  // `TYPE_DATA_NON_RESIDENT`
inline constexpr uint32_t kDataKindCount = 2;        // `TYPE_DATA_COUNT`
inline constexpr uint32_t kUninitialPaddingSize = 0xFFFFFFFF;
// Streams closed with less than this may be gathered; a gathered unit is queued from this on.
inline constexpr uint32_t kSmallStreamLimit = 0x40000;
inline constexpr uint32_t kGatheredUnitLimit = 1818437;
inline constexpr uint32_t kMaxUnitsInfoPerRecord = 0x1FFFF;

struct CommonUnitInfoLess {
  bool operator()(const CommonUnitInfo& a, const CommonUnitInfo& b) const {
    return a.unit_offset < b.unit_offset;
  }
};

struct UnitsInfo {
  uint32_t created = 0;  // units created since the set was taken
  std::set<CommonUnitInfo, CommonUnitInfoLess> entries;
};

class UnitsIterator : public UnitInfoSource {
 public:
  explicit UnitsIterator(const UnitsInfo& info)
      : current_(info.entries.begin()), end_(info.entries.end()) {}
  const CommonUnitInfo& Current() const override { return *current_; }
  void Next() override { ++current_; }
  bool IsValid() const override { return current_ != end_; }

 private:
  std::set<CommonUnitInfo, CommonUnitInfoLess>::const_iterator current_;
  std::set<CommonUnitInfo, CommonUnitInfoLess>::const_iterator end_;
};

class OutputStreamManager {
 public:
  virtual ~OutputStreamManager() = default;
  virtual std::unique_ptr<OutputStream> CreateStream(uint32_t data_kind, bool gather_small) = 0;
  // Type 0x80 or 0x10, else 0x1703E8; uncompressed units are stored (level 0).
  virtual std::unique_ptr<RandomOutputStream> CreateRandomStream(uint8_t type,
                                                                 bool uncompressed) = 0;
  // Queues the gathered unit and waits for the queue; with `flush_stream` flushes the file too.
  virtual Common::Error Flush(bool flush_stream) = 0;
  virtual file_object* GetStream() = 0;
  virtual const Common::Error& GetError() = 0;
  virtual uint32_t GetQueuedUnitCount() = 0;
  virtual void ResetQueuedUnitCount() = 0;
  virtual uint64_t GetDataSize(uint32_t data_kind) = 0;
  virtual uint64_t SubtractDataSize(uint32_t data_kind, uint32_t amount) = 0;
  // 24 + 16 per unit created since the last take: an upper bound of the unit-info records' body.
  virtual uint32_t GetUnitsInfoSize() = 0;
  virtual std::unique_ptr<UnitsInfo> TakeUnitsInfo() = 0;
};

class OutputStreamManagerImpl : public OutputStreamManager {
 public:
  // Continues `stream` at `data_start`. Throws the stream's answer to "AGPI" when it is an error
  // other than "not supported".
  OutputStreamManagerImpl(StreamWriter& writer, o_file& stream, uint64_t data_start, uint32_t level,
                          uint16_t format_number, uint32_t default_padding_unit);
  ~OutputStreamManagerImpl() override;
  OutputStreamManagerImpl(const OutputStreamManagerImpl&) = delete;
  OutputStreamManagerImpl& operator=(const OutputStreamManagerImpl&) = delete;

  std::unique_ptr<OutputStream> CreateStream(uint32_t data_kind, bool gather_small) override;
  std::unique_ptr<RandomOutputStream> CreateRandomStream(uint8_t type, bool uncompressed) override;
  Common::Error Flush(bool flush_stream) override;
  file_object* GetStream() override;
  const Common::Error& GetError() override { return error_; }
  uint32_t GetQueuedUnitCount() override { return queued_units_; }
  void ResetQueuedUnitCount() override { queued_units_ = 0; }
  uint64_t GetDataSize(uint32_t data_kind) override;
  uint64_t SubtractDataSize(uint32_t data_kind, uint32_t amount) override;
  uint32_t GetUnitsInfoSize() override;
  std::unique_ptr<UnitsInfo> TakeUnitsInfo() override;

  // Writes the entries of `units` as records of `tag` into metadata units of this manager.
  void WriteUnitsInfoRecords(uint16_t tag, UnitInfoSource& units);

  // Used by the streams of this manager and by the stream writer.
  std::shared_ptr<OutputCompressionUnit> CreateUnit(uint8_t type, uint32_t level,
                                                    uint32_t data_kind);
  Common::Error InsertUnitToQueue(const std::shared_ptr<OutputCompressionUnit>& unit,
                                  const std::shared_ptr<FlushOffsetHolderImpl>& holder);
  Common::Error GatherSmallUnit(OutputCompressionUnit& unit);
  // A stream closed empty writes nothing; its marks stand at the end of the unit before it.
  void PlaceEmptyUnit(OutputCompressionUnit& unit);
  void AddDataSize(uint32_t data_kind, uint64_t size);
  void AddUnitInfo(const OutputCompressionUnit& unit);
  StreamWriter& GetWriter() { return writer_; }
  o_file& GetOutputFile() { return stream_; }
  uint32_t GetPaddingUnit() const { return padding_size_; }

 private:
  void SettlePaddingUnit();
  Common::Error CheckUnitQueue(uint8_t type);
  Common::Error QueueFinishedUnit(const std::shared_ptr<OutputCompressionUnit>& unit);
  void CopyWriterError();
  uint64_t& DataSize(uint32_t data_kind);

  uint32_t default_padding_unit_;
  uint32_t padding_size_ = kUninitialPaddingSize;
  uint32_t level_;
  StreamWriter& writer_;
  std::shared_ptr<OutputCompressionUnit> gathered_;
  o_file& stream_;
  bool aligned_ = false;
  Common::Error error_;
  uint64_t memory_limit_ = 0x2000000;
  uint32_t queued_units_ = 0;
  uint8_t last_type_ = 0xF0;
  std::shared_ptr<OutputCompressionUnit> last_queued_;
  uint64_t data_sizes_[kDataKindCount] = {};
  uint16_t format_number_;
  std::mutex units_mutex_;  // guards `units_`, shared with the write thread
  std::unique_ptr<UnitsInfo> units_;
};

// The two ways of making a manager over the process-wide writer: continuing a stream at a given
// position, and a new stream that starts at the file's current size.
std::unique_ptr<OutputStreamManager> CreateOutputStreamManager(o_file& stream, uint64_t data_start,
                                                               uint32_t level,
                                                               uint16_t format_number,
                                                               uint32_t default_padding_unit);
std::unique_ptr<OutputStreamManager> CreateNewOutputStreamManager(ro_file& stream, uint32_t level,
                                                                  uint16_t format_number,
                                                                  uint32_t default_padding_unit);

}  // namespace ArchiveApi
