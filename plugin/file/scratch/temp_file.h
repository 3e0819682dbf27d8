// Scratch space on disk. The temporary directory is "APP_TEMP_DIR" when it is set and resolves,
// else "Velmora/Temp" below /var/lib; temporary objects are uniquely named directories in it that
// go again with their object unless it is kept. They hold mirrors of account and mailbox data, so
// the directories this code creates are private to the owner (0700).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/hostcommon/error.h"
#include "plugin/file/model/dir_object.h"
#include "plugin/foundation/system/non_copyable.h"

inline constexpr uint32_t kTemporaryDirectoryMode = 0700;

namespace AppBackup {

// A temporary directory owned by whoever holds this object.
class TemporaryFileObject {
 public:
  // The full path, ending in a separator.
  virtual std::u16string GetPath() = 0;
  // Leaves the object on disk when it is destroyed; cannot be undone.
  virtual void Keep() = 0;
  // Removes the object unless kept; a failure is traced as a warning, never thrown.
  virtual ~TemporaryFileObject() = default;
};

}  // namespace AppBackup

// A temporary directory inside `parent` (which it owns) named by
// `MakeTemporaryName(name_template)`, created (0700, with missing parents) when `create` is set.
class BaseTemporaryObject final : public AppBackup::TemporaryFileObject,
                                  private Common::NonCopyable {
 public:
  BaseTemporaryObject(std::unique_ptr<rio_dir> parent, const std::u16string& name_template,
                      bool create);
  ~BaseTemporaryObject() override;

  std::u16string GetPath() override { return path_; }
  void Keep() override { kept_ = true; }

 private:
  void Remove();
  void SafeRemoveObject();

  std::unique_ptr<rio_dir> parent_;
  std::u16string path_;
  bool kept_ = false;
};

// The temporary directory, opened from `base` and created (0700) when missing. Throws 0x15d0130
// when it cannot be had.
std::unique_ptr<rio_dir> OpenTempDirectory(rio_dir& base);
// The same from the process's current directory.
std::unique_ptr<rio_dir> OpenDefaultTempDirectory(const Common::LineTag& site);

// A random upper-case GUID text, alone or in place of "{0}" in `name_template`.
std::u16string MakeTemporaryName(const std::u16string& name_template);

// The path as the directory opened for it reports it (with its trailing separator). Throws
// 0x15d0134 for a directory that knows no path.
std::u16string GetDirectoryPath(const Common::LineTag& site, i_dir& base,
                                const std::u16string& path);
// `GetDirectoryPath` from the current directory.
std::u16string NormalizeDirectoryPath(const Common::LineTag& site, const std::u16string& path);
// `NormalizeDirectoryPath`, or the empty text (and a traced 0x15d0133) when it fails.
std::u16string SafeNormalizeDirectoryPath(const Common::LineTag& site, const std::u16string& path);

// Throws 0x15d0130 at `site` for a missing object (cause 0x40007) or one with an error in its
// slot (that error as cause).
void EnsureFileObjectNotNull(const Common::LineTag& site, file_object* object);
