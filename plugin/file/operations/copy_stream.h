// Copying everything a file delivers into another file, block by block through a buffer from a
// `BufferProvider`, reporting each block written to a progress unit. Read, write and flush
// failures come back as a status with the error; missing options throw 0x15d001f.
//
//   CopyStreamOptions options{true, CreateSharedStreamBufferProvider(), progress};
//   CopyStreamResult result;
//   if (CopyStream(source, target, options, result) != kCopyStreamCopied) throw result.error;
//
// A provider hands every copy the same 1 MiB buffer: copies sharing one run one after another.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/file_object.h"
#include "plugin/foundation/system/value_generator.h"
#include "plugin/progress/progress.h"

using CopyBuffer = std::shared_ptr<std::vector<unsigned char>>;
using CopyBufferProvider = AppBackup::ValueGenerator<CopyBuffer>;

inline constexpr uint32_t kCopyStreamBufferBytes = 1 << 20;

struct CopyStreamOptions {
  bool flush_target = false;
  std::shared_ptr<CopyBufferProvider> BufferProvider;  // required
  std::shared_ptr<AppBackup::ProgressUnit> Progress;   // required
};

enum CopyStreamStatus : uint32_t {
  kCopyStreamNotStarted = 0,
  kCopyStreamCopied = 1,
  kCopyStreamReadFailed = 2,
  kCopyStreamWriteFailed = 3,  // writing or flushing
};

struct CopyStreamResult {
  uint64_t bytes_copied = 0;  // completed blocks only
  uint32_t status = kCopyStreamNotStarted;
  Common::Error error;  // for the two failures
};

uint32_t CopyStream(i_file& source, o_file& target, const CopyStreamOptions& options,
                    CopyStreamResult& result);

std::shared_ptr<CopyBufferProvider> CreateSharedStreamBufferProvider();
