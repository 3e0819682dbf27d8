// The control-request records of the local files and directories and of the file utilities.
// Each starts with its four-letter code; records are packed (nothing between the code and the
// fields), as the host's file objects lay them out.
#pragma once

#include <cstdint>

#include "plugin/file/model/backup_context.h"
#include "plugin/file/model/file_object.h"

class file_identifier;

inline constexpr uint32_t kRequestGetSector = MakeRequestCode("GSEC");
inline constexpr uint32_t kRequestUnixIoctl = MakeRequestCode("UIOC");
inline constexpr uint32_t kRequestSetAppend = MakeRequestCode("SAMI");
inline constexpr uint32_t kRequestGetInodeFlags = MakeRequestCode("GUFL");
inline constexpr uint32_t kRequestSetInodeFlags = MakeRequestCode("SUFL");
inline constexpr uint32_t kRequestSetFileTimes = MakeRequestCode("SFTM");
inline constexpr uint32_t kRequestDeallocate = MakeRequestCode("SDAT");
inline constexpr uint32_t kRequestSetEntryTimes = MakeRequestCode("STME");
inline constexpr uint32_t kRequestBackup = MakeRequestCode("BKUP");
inline constexpr uint32_t kRequestGetDevice = MakeRequestCode("GSYP");
inline constexpr uint32_t kRequestRestore = MakeRequestCode("RSTR");
inline constexpr uint32_t kRequestFileSystemName = MakeRequestCode("GFST");
inline constexpr uint32_t kRequestGetExtraFlags = MakeRequestCode("GMFN");
inline constexpr uint32_t kRequestSetExtraFlags = MakeRequestCode("SMFN");
inline constexpr uint32_t kRequestSetFileExtraFlags = MakeRequestCode("SMUF");
inline constexpr uint32_t kRequestMemoryView = MakeRequestCode("MVEW");

// A sector value with every bit set: the position lies in a hole.
inline constexpr uint64_t kNoPhysicalSector = ~uint64_t{0};
inline constexpr uint32_t kFileSystemNameUnits = 10;

#pragma pack(push, 1)

struct GetSectorRequest {
  uint32_t code;
  uint64_t sector;        // out
  uint32_t sectors_left;  // out: sectors left in the block
  uint32_t reserved;      // out: 0
  uint8_t flag;           // out: 0
};

struct UnixIoctlRequest {
  uint32_t code;
  uint32_t command;
  void* argument;
  int32_t result;        // out
  int32_t error_number;  // out: errno when the result is not 0
};

struct CodeOnlyRequest {
  uint32_t code;
};

struct FlagsRequest {  // GUFL (out), SUFL and SMUF (in)
  uint32_t code;
  uint32_t flags;
};

struct FileTimesRequest {  // SFTM; milliseconds since 1970
  uint32_t code;
  int64_t modification_time;
  int64_t second_time;  // not used
  int64_t access_time;
};

struct DeallocateRequest {  // SDAT
  uint32_t code;
  uint64_t offset;
  uint64_t length;
};

struct EntryTimesRequest {  // STME
  uint32_t code;
  const char16_t* name;
  int64_t modification_time;
  int64_t second_time;  // not used
  int64_t access_time;
};

struct BackupRequest {  // BKUP
  uint32_t code;
  BackupContext context;
  const file_identifier* entry;  // null: the directory itself
};

struct GetDeviceRequest {  // GSYP
  uint32_t code;
  uint32_t reserved1;
  uint32_t reserved2;
  const char16_t* path;  // out, owned by the directory
  uint32_t major;        // out
  uint32_t minor;        // out
};

struct RestoreRequest {  // RSTR
  uint32_t code;
  BackupContext context;
  const char16_t* name;
};

struct FileSystemNameRequest {  // GFST
  uint32_t code;
  char16_t name[kFileSystemNameUnits];  // out, zero-terminated
};

struct ExtraFlagsRequest {  // GMFN (value out), SMFN (value in)
  uint32_t code;
  const char16_t* name;
  uint32_t value;
};

// MVEW: the content from `position` to the end, where a file already holds it in memory, so that
// a decorator can work on it without a copy. Valid until the file is changed or destroyed; size 0
// at or past the end. Files that hold no such bytes answer "not supported".
struct MemoryViewRequest {
  uint32_t code = kRequestMemoryView;
  uint64_t position = 0;
  const uint8_t* data = nullptr;  // out
  uint64_t size = 0;              // out
};

#pragma pack(pop)

// The code of a request record.
inline uint32_t GetRequestCode(const void* request) {
  uint32_t code;
  __builtin_memcpy(&code, request, sizeof(code));
  return code;
}
