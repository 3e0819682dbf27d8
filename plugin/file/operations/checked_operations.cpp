/*
 * Wraps single file calls so that failures arrive as one kind of error with the real reason as its
 * cause. Each error-returning form stops at once if the error passed in is already set; otherwise
 * it makes its call and has `TakePending` empty the file's slot and wrap what was there. Exact
 * reads and writes then compare the count transferred. The throwing forms run the same code with a
 * fresh error and throw it on failure.
 */
#include "plugin/file/operations/checked_operations.h"

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"

namespace {

constexpr uint64_t kSiteConstant = 0x6D20B8F5E3A14C90;

Common::Error FileOperationError(const Common::LineTag& site, const Common::Error& cause) {
  Common::Error error = MakeFileError(site, kFileOperationError);
  return SetErrorCause(error, cause);
}

// Moves a pending error of `file` into `error` as the cause of the file-operation error.
bool TakePending(const Common::LineTag& site, file_object& file, Common::Error& error) {
  // True means that nothing was pending and `error` is untouched, so callers can return this
  // result as their own.
  if (!file.HasError()) return true;
  error = FileOperationError(site, TakeFileObjectError(file));
  return false;
}

template <typename Operation>
void ThrowOnFailure(Operation operation) {
  // Must start empty, since an operation handed a set error would return false without touching
  // the file.
  Common::Error error;
  if (!operation(error)) throw error;
}

}  // namespace

bool CheckedReadUpTo(const Common::LineTag& site, i_file& file, void* buffer, uint32_t size,
                     uint32_t& done, Common::Error& error) {
  // Cleared ahead of the early return, so a stopped chain reports 0 bytes and not a stale count.
  done = 0;
  if (error.HasError()) return false;
  file.Read(buffer, size, &done);
  // Has to be tested before `TakePending`, which would wrap the end of data as a failure.
  if (file.GetError().GetCode() == kFileEndReached) {
    error = TakeFileObjectError(file);
    return true;
  }
  return TakePending(site, file, error);
}

uint32_t CheckedReadUpTo(const Common::LineTag& site, i_file& file, void* buffer, uint32_t size) {
  uint32_t done = 0;
  Common::Error error;
  // On success `error` may still hold the end-of-data error; it is dropped here, and the caller
  // learns of the end only from a count below `size`.
  if (!CheckedReadUpTo(site, file, buffer, size, done, error)) throw error;
  return done;
}

bool CheckedRead(const Common::LineTag& site, i_file& file, void* buffer, uint32_t size,
                 Common::Error& error) {
  if (error.HasError()) return false;
  uint32_t done = 0;
  file.Read(buffer, size, &done);
  // The file's own error goes before the count, so a read that failed halfway reports its real
  // cause and not a short read.
  if (!TakePending(site, file, error)) return false;
  // The file delivered too little, say 4 of 10 bytes, without leaving an error, so the cause has
  // to be made here.
  if (done != size) {
    error = FileOperationError(site, MakeShortReadError());
    return false;
  }
  return true;
}

void CheckedRead(const Common::LineTag& site, i_file& file, void* buffer, uint32_t size) {
  ThrowOnFailure(
      [&](Common::Error& error) { return CheckedRead(site, file, buffer, size, error); });
}

bool CheckedWrite(const Common::LineTag& site, o_file& file, const void* buffer, uint32_t size,
                  Common::Error& error) {
  if (error.HasError()) return false;
  uint32_t done = 0;
  file.Write(buffer, size, &done);
  if (!TakePending(site, file, error)) return false;
  if (done != size) {
    // The cause carries this function's site, while the error around it carries the caller's.
    const Common::Error disk_full =
        MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "CheckedWrite", 106), kFileDiskFull);
    error = FileOperationError(site, disk_full);
    return false;
  }
  return true;
}

void CheckedWrite(const Common::LineTag& site, o_file& file, const void* buffer, uint32_t size) {
  ThrowOnFailure(
      [&](Common::Error& error) { return CheckedWrite(site, file, buffer, size, error); });
}

bool CheckedFlush(const Common::LineTag& site, o_file& file, Common::Error& error) {
  if (error.HasError()) return false;
  file.Flush();
  return TakePending(site, file, error);
}

void CheckedFlush(const Common::LineTag& site, o_file& file) {
  ThrowOnFailure([&](Common::Error& error) { return CheckedFlush(site, file, error); });
}

bool CheckedSeek(const Common::LineTag& site, raccess_file& file, uint64_t position,
                 Common::Error& error) {
  if (error.HasError()) return false;
  file.Seek(position);
  return TakePending(site, file, error);
}

void CheckedSeek(const Common::LineTag& site, raccess_file& file, uint64_t position) {
  ThrowOnFailure([&](Common::Error& error) { return CheckedSeek(site, file, position, error); });
}

bool CheckedSeekRel(const Common::LineTag& site, raccess_file& file, int64_t distance,
                    uint64_t& position, Common::Error& error) {
  if (error.HasError()) return false;
  // Assigned even when the seek leaves an error, so `position` counts only if true is returned.
  position = file.SeekRel(distance);
  return TakePending(site, file, error);
}

uint64_t CheckedSeekRel(const Common::LineTag& site, raccess_file& file, int64_t distance) {
  uint64_t position = 0;
  ThrowOnFailure(
      [&](Common::Error& error) { return CheckedSeekRel(site, file, distance, position, error); });
  return position;
}

bool CheckedOptionalIoctl(const Common::LineTag& site, file_object& file, void* request,
                          Common::Error& error) {
  if (error.HasError()) return false;
  file.IOCTL(request);
  if (TakePending(site, file, error)) return true;
  // By now the file's error is wrapped, so the code sits in the cause and the whole chain must be
  // searched.
  if (!ErrorChainHasCode(error, kFileNotSupported)) return false;
  // Without this reset, the next call sharing `error` would stop as if something had failed.
  error = Common::Error();
  return true;
}

void CheckedOptionalIoctl(const Common::LineTag& site, file_object& file, void* request) {
  ThrowOnFailure(
      [&](Common::Error& error) { return CheckedOptionalIoctl(site, file, request, error); });
}
