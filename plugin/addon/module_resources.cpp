/*
 * Finds the module's resource archive, picks the translation for the system locale and reads a
 * resource whole into memory. ReadResourceFile ties the steps together: it takes the resource
 * lock, gets the shared directory, opens the name in the first locale folder that has it, or else
 * at the root, and checks the bytes it read. The directory is opened on demand, published through
 * an atomic pointer and deleted at module exit, while the locale list is worked out once.
 * InstallModuleResourceReader hands this path to the message catalog loader.
 */
#include "plugin/addon/module_resources.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/dir_object.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/zip/zip_directory.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_catalog_loader.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/system/module_exit.h"
#include "plugin/foundation/system/module_path_widening.h"
#include "plugin/foundation/system/safe_close.h"

namespace AppBackup {
namespace {

constexpr char kSystemLocaleFile[] = "/etc/i18n";
constexpr off_t kSystemLocaleSkip = 5;  // "LANG="
// Bounds the value from either source. The longest prefix compared, "zh_Hant", has 7 characters,
// so a cut at 31 cannot change the result.
constexpr size_t kLocaleValueBytes = 31;
constexpr char kRootLocale[] = "en";

struct LocaleRow {
  const char* prefix;
  const char* locale;
};
// Matched by prefix, first hit wins. A row that maps a locale to itself keeps the region, which
// would otherwise be cut off: "es_MX.UTF-8" stays "es_MX", but "es_AR.UTF-8" has no row and
// becomes "es".
constexpr LocaleRow kLocaleRows[] = {
    {"zh_HK", "zh_TW"}, {"zh_MO", "zh_TW"}, {"zh_Hant", "zh_TW"}, {"en_UK", "en_GB"},
    {"es_MX", "es_MX"}, {"pt_BR", "pt_BR"}, {"en_GB", "en_GB"},
};
// Here `prefix` is compared with the whole normalised locale, so "es" gets "es_ES" but "es_MX"
// gets no fallback.
constexpr LocaleRow kFallbacks[] = {{"zh_TW", "zh"}, {"es", "es_ES"}, {"pt_BR", "pt"}};

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string NormaliseLocale(const std::string& value) {
  // A value such as "C" names no language; the empty result makes LocalesForValue choose the root.
  if (value.size() < 2) return std::string();
  // No row in the table starts with "zh_TW", so without this test it would be cut to "zh" and lose
  // its own folder.
  if (value.size() >= 5 && StartsWith(value, "zh_TW")) return "zh_TW";
  for (const LocaleRow& row : kLocaleRows) {
    if (StartsWith(value, row.prefix)) return row.locale;
  }
  return value.substr(0, 2);
}

// The value of "/etc/i18n" after its "LANG=", else "LANG" itself.
std::optional<std::string> ReadSystemLocale() {
  const int fd = open(kSystemLocaleFile, O_RDONLY | O_CLOEXEC);
  if (fd != -1) {
    char buffer[kLocaleValueBytes];
    ssize_t count = -1;
    // The seek returns the new offset, 5, or -1 on failure, which leaves `count` at -1. Seeking
    // past the end of a shorter file succeeds, but the read then gives 0 bytes; both cases go on
    // to "LANG".
    if (lseek(fd, kSystemLocaleSkip, SEEK_SET) > 0) count = read(fd, buffer, sizeof(buffer));
    SafeClose(fd);
    // At least two bytes are needed for a language. A file holding only "LANG=" and a line feed
    // gives one byte and is passed over. The buffer has no closing NUL, so the string is built
    // from the count.
    if (count > 1) return std::string(buffer, static_cast<size_t>(count));
  }
  const char* lang = std::getenv("LANG");
  if (lang == nullptr) return std::nullopt;
  return std::string(lang, strnlen(lang, kLocaleValueBytes));
}

std::u16string Widen(const char* text) {
  std::u16string wide;
  // Each byte becomes one UTF-16 unit. The cast stops a byte above 0x7F from being sign-extended
  // where char is signed: 0xE9 becomes 0x00E9, not 0xFFE9.
  for (; *text != 0; ++text) wide.push_back(static_cast<unsigned char>(*text));
  return wide;
}

std::atomic<si_dir*> resource_directory{nullptr};

// The pointer is swapped for null before the delete, so the global does not keep naming a freed
// object. With nothing published this deletes null, which does nothing.
void ReleaseResourceDirectory() { delete resource_directory.exchange(nullptr); }

std::unique_ptr<ri_file> OpenReadable(posix_dir& directory, const std::u16string& path) {
  std::unique_ptr<ri_file> file(directory.OpenI(path.c_str(), true));
  // An open can fail with null or with an object that carries an error. Both become null here, so
  // callers need one test.
  if (file != nullptr && file->HasError()) file.reset();
  return file;
}

// File objects are for one thread at a time; the shared directory is used under this lock.
std::mutex& ResourceLock() {
  static std::mutex lock;
  return lock;
}

bool ReadCatalogResource(const char* name, std::unique_ptr<unsigned char[]>& bytes,
                         size_t& length) {
  uint32_t size = 0;
  bytes = ReadResourceFile(name, size);
  // ReadResourceFile sets the size only on success, so a failure reports length 0 with null bytes.
  length = size;
  return bytes != nullptr;
}

}  // namespace

// The list has at least one entry, so front() is valid. "zh_HK.UTF-8" is normalised to "zh_TW",
// which then adds "zh".
std::vector<std::string> LocalesForValue(const char* value) {
  const std::string name = value == nullptr ? std::string() : NormaliseLocale(value);
  std::vector<std::string> locales = {name.empty() ? std::string(kRootLocale) : name};
  for (const LocaleRow& fallback : kFallbacks) {
    if (locales.front() == fallback.prefix) locales.push_back(fallback.locale);
  }
  return locales;
}

const std::vector<std::string>& GetModuleLocales() {
  static const std::vector<std::string> locales = [] {
    const std::optional<std::string> value = ReadSystemLocale();
    return LocalesForValue(value ? value->c_str() : nullptr);
  }();
  return locales;
}

std::u16string ResourceFileName(const std::u16string& module_path) {
  const size_t slash = module_path.rfind(u'/');
  const size_t dot = module_path.rfind(u'.');
  // The dot counts only after the last slash: in "/opt/plug.ins/libtarvo_sorn" it is at 9 and the
  // slash at 13, so ".dat" is appended. A dot at position 0 is kept too, so ".so" gives ".so.dat"
  // and not a bare ".dat".
  const bool cut =
      dot != std::u16string::npos && dot != 0 && (slash == std::u16string::npos || dot > slash);
  return (cut ? module_path.substr(0, dot) : module_path) + u".dat";
}

si_dir* GetResourceDirectory() {
  if (si_dir* published = resource_directory.load()) return published;
  const std::u16string module_path = WidenModulePath();
  const std::unique_ptr<posix_dir> current(OpenCurrentDirectory());
  std::unique_ptr<ri_file> source = OpenReadable(*current, ResourceFileName(module_path));
  // The module file is tried only when the ".dat" file cannot be opened.
  if (source == nullptr) source = OpenReadable(*current, module_path);
  if (source == nullptr) return nullptr;
  std::unique_ptr<si_dir> directory = OpenZipDirectory(std::move(source));
  if (directory == nullptr) return nullptr;
  si_dir* expected = nullptr;
  // Of several threads that get here at once, one publishes its directory. For the others the
  // exchange fails and puts the winner's pointer in `expected`; they return that, and their own
  // copy is deleted with `directory`.
  if (!resource_directory.compare_exchange_strong(expected, directory.get())) return expected;
  RunAtModuleExit<ReleaseResourceDirectory>();
  return directory.release();
}

std::unique_ptr<si_file> OpenResourceInLocale(si_dir& directory, const char* name,
                                              const char* locale) {
  if (locale == nullptr || *locale == 0) return nullptr;
  std::u16string path = Widen(name);
  if (std::strcmp(locale, kRootLocale) != 0) path = Widen(locale) + u'/' + path;
  std::unique_ptr<si_file> file(directory.OpenI(path.c_str(), true));
  if (file != nullptr && file->HasError()) file.reset();
  return file;
}

std::unique_ptr<si_file> OpenLocalizedResource(si_dir& directory, const char* name,
                                               char* locale_buffer, size_t capacity) {
  const auto report = [&](const std::string& locale) {
    if (locale_buffer == nullptr || capacity == 0) return;
    // One byte is kept for the closing NUL, so "pt_BR" with a capacity of 4 is reported as "pt_".
    // The test for zero above keeps the subtraction from wrapping.
    const size_t count = std::min(locale.size(), capacity - 1);
    std::memcpy(locale_buffer, locale.data(), count);
    locale_buffer[count] = 0;
  };
  for (const std::string& locale : GetModuleLocales()) {
    if (auto file = OpenResourceInLocale(directory, name, locale.c_str())) {
      report(locale);
      return file;
    }
  }
  // The root is reported before it is tried, so the buffer says "en" even when null is returned.
  report(kRootLocale);
  return OpenResourceInLocale(directory, name, kRootLocale);
}

std::unique_ptr<si_file> OpenResourceFile(si_dir* directory, const char* name, const char* locale) {
  if (directory == nullptr) return nullptr;
  if (locale != nullptr) return OpenResourceInLocale(*directory, name, locale);
  return OpenLocalizedResource(*directory, name, nullptr, 0);
}

std::unique_ptr<unsigned char[]> ReadResourceFile(const char* name, uint32_t& size) {
  // Errors made under the resource lock look up catalog texts. The first look-up runs the catalog
  // loader under the registry's lock, which comes first in lock order: make it happen before.
  GetMessageText(kMsgNoErrors);
  std::lock_guard lock(ResourceLock());
  // Declared after the lock guard, so the file is destroyed while the lock is still held.
  const std::unique_ptr<si_file> file = OpenResourceFile(GetResourceDirectory(), name, nullptr);
  if (file == nullptr) return nullptr;
  const uint64_t total = file->GetSize();
  // Read takes a 32-bit count, so a larger entry could not be fetched in one call.
  if (file->HasError() || total == 0 || total > UINT32_MAX) return nullptr;
  std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[total]);
  if (bytes == nullptr) return nullptr;
  uint32_t done = 0;
  file->Read(bytes.get(), static_cast<uint32_t>(total), &done);
  // A read that ends early without an error of its own is made into one, which skips the extra
  // read and leads to the null return below.
  if (!file->HasError() && done != total) SetFileObjectError(*file, MakeShortReadError());
  // One read past the end lets the archive check the entry's checksum.
  unsigned char beyond = 0;
  uint32_t extra = 0;
  if (!file->HasError()) file->Read(&beyond, 1, &extra);
  if (file->HasError() || extra != 0) return nullptr;
  size = static_cast<uint32_t>(total);
  return bytes;
}

void InstallModuleResourceReader() { SetModuleResourceReader(ReadCatalogResource); }

}  // namespace AppBackup
