/*
 * Pumps one packed unit through a compression processor, from a producer's buffers into a
 * recipient's buffers. Process guards ProcessStep, which refills whichever side has run dry and
 * calls Finish when the input ends or the processor makes no progress. Finish drains what the
 * processor still holds, then clears the processor and the pointers, and that ends the object's
 * work. The buffers stay the property of the producer and recipient; the object just moves their
 * position and utilized marks. SizeTable's range-checked access is separate from this path.
 */
#include "plugin/archive/block/compressor_data_process.h"

#include <algorithm>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x83F1C56A0E4B29D7;

uint32_t InputLeft(const UnitBuffer& buffer) { return buffer.utilized - buffer.position; }

}  // namespace

CompressorDataProcess::CompressorDataProcess(InputBufferProducer* producer,
                                             OutputBufferRecipient* recipient,
                                             std::unique_ptr<Compressor> processor,
                                             uint64_t unit_offset, uint32_t header_word)
    : producer_(producer),
      recipient_(recipient),
      processor_(std::move(processor)),
      unit_offset_(unit_offset),
      header_word_(header_word) {
  if (!(producer_ && recipient_ && processor_)) {
    SafeAssertFailed("Producer && Recipient && UsedCompressor.get()", __FILE__, __LINE__);
  }
}

void CompressorDataProcess::Process(uint32_t size) {
  // Finish and a failure both leave no processor, so a later call must stop here instead of using
  // cleared pointers.
  if (!IsActive()) return;
  try {
    ProcessStep(size);
  } catch (const Common::Error& error) {
    // A processor that failed once has nothing more to give.
    processor_.reset();
    throw MakeDecompressionErrorAtUnit(TARVO_ERROR_SITE(kSiteConstant), unit_offset_, header_word_,
                                       error);
  }
}

void CompressorDataProcess::ProcessStep(uint32_t size) {
  uint64_t produced = 0;
  while (produced < size) {
    if (input_ == nullptr || InputLeft(*input_) == 0) {
      input_ = producer_->NextInputBuffer();
      if (input_ == nullptr) return Finish();
    }
    PrepareOutput();
    const ProcessSizes done = processor_->Process(output_->data.get() + output_->utilized,
                                                  input_->data.get() + input_->position,
                                                  {InputLeft(*input_), output_->FreeSize()});
    input_->position += done.input;
    output_->utilized += done.output;
    produced += done.output;
    // Both buffers had room or data at this point, so another round would offer the same arguments
    // and loop forever.
    if (done.input == 0 && done.output == 0) return Finish();
  }
}

void CompressorDataProcess::PrepareOutput() {
  if (output_ != nullptr && output_->FreeSize() != 0) return;
  // Without input there is nothing to estimate from, so the recipient gets all ones and decides
  // the size itself.
  const uint32_t room =
      input_ != nullptr ? processor_->GetMaxOutputSize(InputLeft(*input_)) : 0xFFFFFFFF;
  output_ = recipient_->TakeEmptyBuffer(room);
  if (output_ == nullptr) {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "PrepareOutput", 1));
  }
}

void CompressorDataProcess::Finish() {
  bool more = true;
  while (more) {
    // Makes PrepareOutput ask with all ones instead of an estimate.
    input_ = nullptr;
    PrepareOutput();
    uint32_t produced = 0;
    more =
        processor_->Finish(output_->data.get() + output_->utilized, output_->FreeSize(), produced);
    output_->utilized += produced;
  }
  processor_.reset();
  output_ = nullptr;
  producer_ = nullptr;
  recipient_ = nullptr;
}

uint64_t& SizeTable::SizeByType(uint32_t kind) {
  if (kind > 1) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE_AT(kSiteConstant, "SizeByType", 1));
  return sizes_[kind];
}

uint64_t SizeTable::SizeByType(uint32_t kind) const {
  // The cast reuses the range check; the value is copied out.
  return const_cast<SizeTable&>(*this).SizeByType(kind);
}

}  // namespace ArchiveApi
