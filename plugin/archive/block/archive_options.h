// The settings one archive is written and read under. `ArchiveOptionsImpl` keeps one value per
// option with the defaults below; `ArchiveOptionsDelegateHolder` forwards every operation to
// another options object (the output archive is one, so it answers the options itself). No
// operation validates or fails: limits are enforced where an option is used. Shared by reference
// counting; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

namespace ArchiveApi {

inline constexpr uint32_t kDefaultHashBlockSize = 65536;
inline constexpr uint32_t kDefaultFlushUnitLimit = 4096;
inline constexpr uint64_t kNoQuota = ~uint64_t{0};
inline constexpr uint32_t kDefaultDataPaddingUnit = 4096;
inline constexpr uint32_t kDefaultNonresidentFlushLimit = 8192;
inline constexpr uint64_t kUnknownUsedSize = ~uint64_t{0};

class ArchiveOptions {
 public:
  virtual ~ArchiveOptions() = default;
  virtual void SetHashBlockSize(uint32_t size) = 0;
  virtual void SetFlushUnitLimit(uint32_t limit) = 0;
  virtual void SetFlagA() = 0;
  virtual void SetQuota(uint64_t quota) = 0;
  virtual void EnableLastSessionCheck() = 0;
  virtual void SetFormatNumber(uint16_t number) = 0;
  virtual void SetDataPaddingUnit(uint32_t unit) = 0;
  virtual void SetSessionFlag(bool flag) = 0;
  virtual void EnableMetadataCompression() = 0;
  virtual void SetSchemaNumber(uint16_t number) = 0;
  virtual void SetSaveMode(uint32_t mode) = 0;
  virtual void DisableNonresidentFlushLimit() = 0;
  virtual void SetDeduplication(bool enabled) = 0;
  virtual void SetFlagD(uint8_t value) = 0;
  // Size of the blocks nonresident data is hashed in.
  virtual uint32_t GetHashBlockSize() = 0;
  // Units queued on the data stream before an intermediate metadata flush.
  virtual uint32_t GetFlushUnitLimit() = 0;
  virtual bool GetFlagA() = 0;
  // Bytes of data allowed; `kNoQuota` for none.
  virtual uint64_t GetQuota() = 0;
  virtual bool IsLastSessionCheckEnabled() = 0;
  virtual uint32_t GetNonresidentFlushLimit() = 0;
  // 1 lets saving return the data freed by invalidated items to the file system.
  virtual uint32_t GetSaveMode() = 0;
  virtual uint64_t GetUsedSize() = 0;
  // 0: none chosen (a new session records 517).
  virtual uint16_t GetFormatNumber() = 0;
  virtual uint32_t GetDataPaddingUnit() = 0;
  virtual bool GetDeduplication() = 0;
  virtual bool GetSessionFlag() = 0;
  virtual bool IsMetadataCompressed() = 0;
  virtual uint8_t GetFlagD() = 0;
  virtual uint16_t GetSchemaNumber() = 0;
};

class ArchiveOptionsImpl : public ArchiveOptions {
 public:
  void SetHashBlockSize(uint32_t size) override { hash_block_size_ = size; }
  void SetFlushUnitLimit(uint32_t limit) override { flush_unit_limit_ = limit; }
  void SetFlagA() override { flag_a_ = true; }
  void SetQuota(uint64_t quota) override { quota_ = quota; }
  void EnableLastSessionCheck() override { last_session_check_ = true; }
  void SetFormatNumber(uint16_t number) override { format_number_ = number; }
  void SetDataPaddingUnit(uint32_t unit) override { data_padding_unit_ = unit; }
  void SetSessionFlag(bool flag) override { session_flag_ = flag; }
  void EnableMetadataCompression() override { metadata_compressed_ = true; }
  void SetSchemaNumber(uint16_t number) override { schema_number_ = number; }
  void SetSaveMode(uint32_t mode) override { save_mode_ = mode; }
  void DisableNonresidentFlushLimit() override { nonresident_flush_limit_ = 0; }
  void SetDeduplication(bool enabled) override { deduplication_ = enabled; }
  void SetFlagD(uint8_t value) override { flag_d_ = value; }
  uint32_t GetHashBlockSize() override { return hash_block_size_; }
  uint32_t GetFlushUnitLimit() override { return flush_unit_limit_; }
  bool GetFlagA() override { return flag_a_; }
  uint64_t GetQuota() override { return quota_; }
  bool IsLastSessionCheckEnabled() override { return last_session_check_; }
  uint32_t GetNonresidentFlushLimit() override { return nonresident_flush_limit_; }
  uint32_t GetSaveMode() override { return save_mode_; }
  uint64_t GetUsedSize() override { return kUnknownUsedSize; }
  uint16_t GetFormatNumber() override { return format_number_; }
  uint32_t GetDataPaddingUnit() override { return data_padding_unit_; }
  bool GetDeduplication() override { return deduplication_; }
  bool GetSessionFlag() override { return session_flag_; }
  bool IsMetadataCompressed() override { return metadata_compressed_; }
  uint8_t GetFlagD() override { return flag_d_; }
  uint16_t GetSchemaNumber() override { return schema_number_; }

 private:
  uint32_t hash_block_size_ = kDefaultHashBlockSize;
  uint32_t flush_unit_limit_ = kDefaultFlushUnitLimit;
  bool flag_a_ = false;  // kept and returned; no part of the engine reads it
  uint64_t quota_ = kNoQuota;
  uint32_t data_padding_unit_ = kDefaultDataPaddingUnit;
  bool last_session_check_ = false;
  uint32_t save_mode_ = 0;
  uint16_t format_number_ = 0;
  uint32_t nonresident_flush_limit_ = kDefaultNonresidentFlushLimit;
  bool deduplication_ = false;
  bool session_flag_ = true;
  bool metadata_compressed_ = false;
  uint16_t schema_number_ = 0;
  uint8_t flag_d_ = 0;  // kept and returned; no part of the engine reads it
};

// Base of the classes that answer the options operations for a held options object.
class ArchiveOptionsDelegate : public ArchiveOptions {};

class ArchiveOptionsDelegateHolder : public ArchiveOptionsDelegate {
 public:
  explicit ArchiveOptionsDelegateHolder(std::shared_ptr<ArchiveOptions> options)
      : options_(std::move(options)) {}

  void SetHashBlockSize(uint32_t size) override { options_->SetHashBlockSize(size); }
  void SetFlushUnitLimit(uint32_t limit) override { options_->SetFlushUnitLimit(limit); }
  void SetFlagA() override { options_->SetFlagA(); }
  void SetQuota(uint64_t quota) override { options_->SetQuota(quota); }
  void EnableLastSessionCheck() override { options_->EnableLastSessionCheck(); }
  void SetFormatNumber(uint16_t number) override { options_->SetFormatNumber(number); }
  void SetDataPaddingUnit(uint32_t unit) override { options_->SetDataPaddingUnit(unit); }
  void SetSessionFlag(bool flag) override { options_->SetSessionFlag(flag); }
  void EnableMetadataCompression() override { options_->EnableMetadataCompression(); }
  void SetSchemaNumber(uint16_t number) override { options_->SetSchemaNumber(number); }
  void SetSaveMode(uint32_t mode) override { options_->SetSaveMode(mode); }
  void DisableNonresidentFlushLimit() override { options_->DisableNonresidentFlushLimit(); }
  void SetDeduplication(bool enabled) override { options_->SetDeduplication(enabled); }
  void SetFlagD(uint8_t value) override { options_->SetFlagD(value); }
  uint32_t GetHashBlockSize() override { return options_->GetHashBlockSize(); }
  uint32_t GetFlushUnitLimit() override { return options_->GetFlushUnitLimit(); }
  bool GetFlagA() override { return options_->GetFlagA(); }
  uint64_t GetQuota() override { return options_->GetQuota(); }
  bool IsLastSessionCheckEnabled() override { return options_->IsLastSessionCheckEnabled(); }
  uint32_t GetNonresidentFlushLimit() override { return options_->GetNonresidentFlushLimit(); }
  uint32_t GetSaveMode() override { return options_->GetSaveMode(); }
  uint64_t GetUsedSize() override { return options_->GetUsedSize(); }
  uint16_t GetFormatNumber() override { return options_->GetFormatNumber(); }
  uint32_t GetDataPaddingUnit() override { return options_->GetDataPaddingUnit(); }
  bool GetDeduplication() override { return options_->GetDeduplication(); }
  bool GetSessionFlag() override { return options_->GetSessionFlag(); }
  bool IsMetadataCompressed() override { return options_->IsMetadataCompressed(); }
  uint8_t GetFlagD() override { return options_->GetFlagD(); }
  uint16_t GetSchemaNumber() override { return options_->GetSchemaNumber(); }

 private:
  std::shared_ptr<ArchiveOptions> options_;
};

// The options a maintenance operation carries: the defaults, and the used size the operation
// records (`kUnknownUsedSize` until it does).
class MutableArchiveOptions : public ArchiveOptionsImpl {
 public:
  uint64_t GetUsedSize() override { return used_size_; }
  virtual void SetUsedSize(uint64_t size) { used_size_ = size; }

 private:
  uint64_t used_size_ = kUnknownUsedSize;
};

}  // namespace ArchiveApi
