/*
 * Supplies what directories and entry iterators do when a concrete class does not override an
 * optional operation. Unsupported operations store a not-supported error in the object's slot, and
 * those that return an object also return null. Plain queries answer with neutral values and leave
 * the slot alone, so a caller cannot learn from an error that a value is only a default. The
 * reading and writing sides share one virtual base, so a directory that does both reports through
 * a single slot.
 */
#include "plugin/file/model/dir_object.h"

#include "plugin/file/model/file_errors.h"

namespace {

// The line passed along with these sites is a literal, not the position in the source, so moving
// code here does not change what an error reports.
constexpr uint64_t kDirInterfaceSite = 0x3C95A7E1D4B02F30;
constexpr uint64_t kDirHelpersSite = 0x61E8B3057DA94C40;

}  // namespace

i_dir* i_dir::Clone() { return nullptr; }

i_dir* i_dir::OpenSpecialDir(uint32_t) {
  error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kDirInterfaceSite, "OpenSpecialDir", 178));
  return nullptr;
}

// The body is repeated at each level because the return type narrows: the base version's `i_dir*`
// would not convert to `si_dir*`. Each level also reports its own line, here 276.
si_dir* si_dir::OpenSpecialDir(uint32_t) {
  error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kDirInterfaceSite, "OpenSpecialDir", 276));
  return nullptr;
}

ri_dir* ri_dir::OpenSpecialDir(uint32_t) {
  error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kDirInterfaceSite, "OpenSpecialDir", 290));
  return nullptr;
}

rio_dir* rio_dir::OpenSpecialDir(uint32_t) {
  error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kDirInterfaceSite, "OpenSpecialDir", 334));
  return nullptr;
}

const char16_t* i_dir::GetPath() { return nullptr; }

uint32_t i_dir::GetFlags() { return 0x89; }

// Clears the results before reporting, so a caller that ignores the error reads zeros and not
// indeterminate values. All three pointers are written unconditionally and must not be null.
void i_dir::GetDriveSize(uint64_t* total, uint64_t* free, uint64_t* available) {
  *total = *free = *available = 0;
  error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kDirHelpersSite, "GetDriveSize", 27));
}

void i_dir::GetVolumeLabel(char16_t* buffer, uint32_t capacity) {
  // With room for at least one character the result is an empty string; with capacity 0 the buffer
  // is not touched.
  if (capacity != 0) buffer[0] = 0;
  error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kDirHelpersSite, "GetVolumeLabel", 35));
}

// Accepts both slashes on input, although `GetSeparator` only ever hands out the backslash.
bool i_dir::IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

char16_t i_dir::GetSeparator() { return u'\\'; }

bool i_dir::IsCaseSensitive() { return false; }

void i_dir::IOCTL(void*) {
  error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kDirInterfaceSite, "IOCTL", 194));
}

void i_dir::EnableNotification(dir_notification*) {
  error_ = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kDirInterfaceSite, "EnableNotification", 196));
}

void i_dir::Renotify() {}

// There are no links to follow: the same directory, reopened, and a copy of the identifier.
std::pair<i_dir*, file_identifier*> i_dir::ResolveSymLinks(const file_identifier* id) {
  i_dir* directory = OpenDir(u".");
  // A failed open and a null identifier share this exit. The caller tells them apart by the error
  // slot, since a null identifier is not an error and still yields the reopened directory.
  if (HasError() || id == nullptr) return {directory, nullptr};
  file_identifier* clone = id->Clone();
  if (clone == nullptr) {
    // The caller receives neither object on this path, so the reopened directory would leak if it
    // were not deleted here.
    delete directory;
    error_ =
        MakeFileError(TARVO_ERROR_SITE_AT(kDirHelpersSite, "ResolveSymLinks", 49), kFileNoMemory);
    return {nullptr, nullptr};
  }
  return {directory, clone};
}

uint32_t i_dir::GetReservedValue1() { return 0; }
std::pair<uint32_t, uint32_t> i_dir::GetReservedPair() { return {0, 0}; }
uint32_t i_dir::GetReservedValue2() { return 0; }

uint32_t i_dir::iterator::GetReservedValue1() { return 0; }
const char16_t* i_dir::iterator::GetDisplayName() { return GetName(); }
uint32_t i_dir::iterator::GetReservedValue2() { return 0; }
uint64_t i_dir::iterator::GetAllocatedSize() { return GetSize(); }
// Zero is also a valid time, the start of 1970, so callers cannot tell an unknown time from that
// one.
int64_t i_dir::iterator::GetModificationTime() { return 0; }
int64_t i_dir::iterator::GetChangeTime() { return 0; }
int64_t i_dir::iterator::GetCreationTime() { return 0; }
int64_t i_dir::iterator::GetAccessTime() { return 0; }
int32_t i_dir::iterator::GetAttributes() { return -1; }
int32_t i_dir::iterator::GetUnixMode() { return -1; }
bool i_dir::iterator::IsHidden() { return false; }
// As an unsigned 32-bit id, -1 becomes 4294967295, so check for it before converting.
int32_t i_dir::iterator::GetUid() { return -1; }
int32_t i_dir::iterator::GetGid() { return -1; }
uint32_t i_dir::iterator::GetReservedValue3() { return 0; }
uint32_t i_dir::iterator::GetLinkCount() { return 1; }
uint32_t i_dir::iterator::GetDeviceMajor() { return 0; }
uint32_t i_dir::iterator::GetDeviceMinor() { return 0; }
uint32_t i_dir::iterator::GetReservedValue4() { return 1; }
uint64_t i_dir::iterator::GetFileId() { return 0; }
const char16_t* i_dir::iterator::GetLinkTarget() { return nullptr; }

namespace {

// Takes the slot by reference because a free function has no `error_` of its own. Only the
// operation name and line differ between the callers.
void SetDirDefaultError(Common::Error& slot, const char* operation, int32_t line) {
  slot = MakeNotSupportedError(TARVO_ERROR_SITE_AT(kDirInterfaceSite, operation, line));
}

}  // namespace

void o_dir::CreateHardLink(const char16_t*, const char16_t*) {
  SetDirDefaultError(error_, "CreateHardLink", 218);
}
void o_dir::CreateSymLink(const char16_t*, const char16_t*) {
  SetDirDefaultError(error_, "CreateSymLink", 223);
}
void o_dir::SetAccessRights(const char16_t*, const access_rights*) {
  SetDirDefaultError(error_, "SetAccessRights", 229);
}
void o_dir::SetDOSAttributes(const char16_t*, uint32_t) {
  SetDirDefaultError(error_, "SetDOSAttributes", 232);
}
void o_dir::SetUnixPermissions(const char16_t*, uint32_t) {
  SetDirDefaultError(error_, "SetUnixPermissions", 235);
}
void o_dir::SetUnixOwner(const char16_t*, uint32_t, uint32_t) {
  SetDirDefaultError(error_, "SetUnixOwner", 238);
}
void o_dir::CreateDeviceNode(const char16_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
  SetDirDefaultError(error_, "CreateDeviceNode", 243);
}
void o_dir::IOCTL(void*) { SetDirDefaultError(error_, "IOCTL", 244); }

void rio_dir::IOCTL(void* request) { i_dir::IOCTL(request); }
