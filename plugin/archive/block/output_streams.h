// What the writers of an output archive write through: sequential data streams cut into sub-streams
// (`OutputStreamImpl`, `OutputSubStreamImpl`), random-access metadata units
// (`RandomOutputStreamImpl`) and marks, positions that learn their block once it is written
// (`MarkImpl`). All are made by an output stream manager and used by the one thread that writes the
// archive; the units they hand over are shared with the writer's threads. Failures are thrown as
// `Common::Error` (0x1703E8, 0x1703E9, 0x1703ED, 0x1703F2); a stream that met an error keeps it and
// writes nothing more.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/hostcommon/error.h"

namespace ArchiveApi {

class OutputCompressionUnit;
class OutputStreamManagerImpl;
class FlushOffsetHolder;
class OutputSubStreamImpl;

class Mark {
 public:
  virtual ~Mark() = default;
  // Resolves the mark once: true when its block has been written. Ask after the manager's `Flush`.
  virtual bool IsValid() = 0;
  // 0x1703E8 while the mark is not valid.
  virtual uint64_t GetUnitOffset() = 0;
  virtual uint32_t GetUnitSize() = 0;
  virtual uint32_t GetOffsetInUnit() = 0;
  virtual std::unique_ptr<Mark> Clone() = 0;
};

class MarkImpl : public Mark {
 public:
  MarkImpl(std::shared_ptr<OutputCompressionUnit> unit, uint32_t position);
  bool IsValid() override;
  uint64_t GetUnitOffset() override;
  uint32_t GetUnitSize() override;
  uint32_t GetOffsetInUnit() override;
  std::unique_ptr<Mark> Clone() override;

 private:
  void Require(const char* function);

  std::shared_ptr<OutputCompressionUnit> unit_;  // none once resolved
  uint32_t position_;
  uint64_t unit_offset_ = ~uint64_t{0};
  uint32_t unit_size_ = 0;
  uint32_t offset_in_unit_ = 0;
};

class OutputSubStream {
 public:
  virtual ~OutputSubStream() = default;
  virtual uint32_t Write(const void* bytes, uint32_t size) = 0;
  // Drops up to `size` bytes of this sub-stream's end; the count removed.
  virtual uint32_t Truncate(uint32_t size) = 0;
  virtual std::unique_ptr<Mark> CreateMark() = 0;
  // Writes the header of the sub-stream's last piece.
  virtual void Close() = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual std::unique_ptr<Mark> CreateMark() = 0;
  // A new sub-stream that starts at the end of the content; it becomes the current one.
  virtual std::unique_ptr<OutputSubStream> CreateSubStream() = 0;
  // Queues or gathers what was written; false when the stream met an error.
  virtual bool Close() = 0;
};

class OutputStreamImpl : public OutputStream {
 public:
  OutputStreamImpl(OutputStreamManagerImpl& manager, uint32_t level, uint32_t data_kind,
                   bool gather_small);
  // Without `Close` the content is dropped.
  ~OutputStreamImpl() override;
  OutputStreamImpl(const OutputStreamImpl&) = delete;
  OutputStreamImpl& operator=(const OutputStreamImpl&) = delete;

  std::unique_ptr<Mark> CreateMark() override;
  std::unique_ptr<OutputSubStream> CreateSubStream() override;
  bool Close() override;

  uint32_t Write(const void* bytes, uint32_t size);
  const Common::Error& GetError() const { return error_; }

 private:
  friend class OutputSubStreamImpl;
  void Cut();
  void Detach(OutputSubStreamImpl& sub_stream);

  OutputStreamManagerImpl* manager_;  // none after `Close`
  uint32_t level_;
  uint32_t data_kind_;
  bool gather_small_;
  OutputSubStreamImpl* current_ = nullptr;
  std::vector<OutputSubStreamImpl*> sub_streams_;  // live ones, detached when the stream goes
  std::shared_ptr<OutputCompressionUnit> unit_;
  Common::Error error_;
};

class OutputSubStreamImpl : public OutputSubStream {
 public:
  explicit OutputSubStreamImpl(OutputStreamImpl& stream);
  ~OutputSubStreamImpl() override;
  OutputSubStreamImpl(const OutputSubStreamImpl&) = delete;
  OutputSubStreamImpl& operator=(const OutputSubStreamImpl&) = delete;

  uint32_t Write(const void* bytes, uint32_t size) override;
  uint32_t Truncate(uint32_t size) override;
  std::unique_ptr<Mark> CreateMark() override;
  void Close() override;

 private:
  friend class OutputStreamImpl;
  OutputStreamImpl& GetStream();

  OutputStreamImpl* stream_;
  std::shared_ptr<OutputCompressionUnit> unit_;  // holds the current piece's header
  uint32_t header_position_ = 0;
};

class RandomOutputStream {
 public:
  virtual ~RandomOutputStream() = default;
  virtual uint32_t WriteTo(uint32_t position, const void* bytes, uint32_t size) = 0;
  // Appends `size` zero bytes; where they start.
  virtual uint32_t Reserve(uint32_t size) = 0;
  virtual uint32_t Write(const void* bytes, uint32_t size) = 0;
  virtual uint32_t GetPosition() = 0;
  // Queues the unit; the holder later tells where its block went. The stream is spent after it.
  virtual std::shared_ptr<FlushOffsetHolder> Flush() = 0;
};

// Content of a metadata unit or revert marker, with its content word; at most 8 MiB.
inline constexpr uint32_t kMaxRandomUnitBytes = 0x800000;

class RandomOutputStreamImpl : public RandomOutputStream {
 public:
  RandomOutputStreamImpl(OutputStreamManagerImpl& manager,
                         std::shared_ptr<OutputCompressionUnit> unit);

  uint32_t WriteTo(uint32_t position, const void* bytes, uint32_t size) override;
  uint32_t Reserve(uint32_t size) override;
  uint32_t Write(const void* bytes, uint32_t size) override;
  uint32_t GetPosition() override;
  std::shared_ptr<FlushOffsetHolder> Flush() override;

 private:
  OutputCompressionUnit& Unit(const char* function);

  OutputStreamManagerImpl& manager_;
  std::shared_ptr<OutputCompressionUnit> unit_;  // none after `Flush`
};

}  // namespace ArchiveApi
