// The reading side's unpacking of one unit, and the per-kind size table of the data stream.
//
// `CompressorDataProcess` pulls packed buffers from a producer, unpacks them with a compression
// processor into empty buffers a recipient hands out (and keeps), and stops once the processor is
// finished; any processor failure becomes 0x1703F5 with the unit's offset and header word. One
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/archive/block/internal/compress.h"
#include "plugin/archive/block/internal/output_compression_unit.h"

namespace ArchiveApi {

class DataProcess {
 public:
  virtual ~DataProcess() = default;
  // True while a processor is held: more output may come.
  virtual bool IsActive() = 0;
  // Produces at least `size` bytes unless the input ends first.
  virtual void Process(uint32_t size) = 0;
};

class InputBufferProducer {
 public:
  virtual ~InputBufferProducer() = default;
  // The next packed buffer, read from its `position`; null at the end.
  virtual UnitBuffer* NextInputBuffer() = 0;
};

class OutputBufferRecipient {
 public:
  virtual ~OutputBufferRecipient() = default;
  // An empty buffer of about `size` bytes of room that the recipient keeps; null when it has none.
  virtual UnitBuffer* TakeEmptyBuffer(uint32_t size) = 0;
};

class CompressorDataProcess : public DataProcess {
 public:
  CompressorDataProcess(InputBufferProducer* producer, OutputBufferRecipient* recipient,
                        std::unique_ptr<Compressor> processor, uint64_t unit_offset,
                        uint32_t header_word);
  bool IsActive() override { return processor_ != nullptr; }
  void Process(uint32_t size) override;

 private:
  void PrepareOutput();
  void ProcessStep(uint32_t size);
  void Finish();

  InputBufferProducer* producer_;
  OutputBufferRecipient* recipient_;
  UnitBuffer* input_ = nullptr;
  UnitBuffer* output_ = nullptr;
  std::unique_ptr<Compressor> processor_;
  uint64_t unit_offset_;
  uint32_t header_word_;
};

inline constexpr uint64_t kUnknownKindSize = ~uint64_t{0};

// Sizes of data kinds 0 and 1; all ones while unknown.
class SizeTable {
 public:
  void InitSizeByType(uint64_t kind0, uint64_t kind1) {
    sizes_[0] = kind0;
    sizes_[1] = kind1;
  }
  // 0x1703E9 for a kind other than 0 and 1.
  uint64_t& SizeByType(uint32_t kind);
  uint64_t SizeByType(uint32_t kind) const;
  bool HasSizesByType() const {
    return sizes_[0] != kUnknownKindSize && sizes_[1] != kUnknownKindSize;
  }

 private:
  uint64_t sizes_[2] = {kUnknownKindSize, kUnknownKindSize};
};

}  // namespace ArchiveApi
