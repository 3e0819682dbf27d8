// The module's resources: a zip archive beside the library (same stem, extension ".dat") or else
// in the library file's own ".zip" section, with one folder of translated files per locale and
// the English files at the root. The user's locale comes from "/etc/i18n", else from "LANG", and
// is read once per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class si_dir;
class si_file;

namespace AppBackup {

// The folders to try for a system locale value ("pt_BR.UTF-8"; null: none), in order: the
// normalised locale, then its fallback ("zh_TW" -> "zh", "es" -> "es_ES", "pt_BR" -> "pt");
// "en" alone when the value names no locale.
std::vector<std::string> LocalesForValue(const char* value);

// The locale folders of this process, computed on first use.
const std::vector<std::string>& GetModuleLocales();

// The resource file for a module at `module_path`: the path with the extension after its last "/"
// replaced by ".dat" (appended when there is none).
std::u16string ResourceFileName(const std::u16string& module_path);

// The process-wide directory over the resource archive, or null when neither the ".dat" file nor
// the module file holds one (tried again on the next call). Owned by the module.
si_dir* GetResourceDirectory();

// `name` of `locale`: "en" is the archive root, any other locale its folder; null for a null or
// empty locale.
std::unique_ptr<si_file> OpenResourceInLocale(si_dir& directory, const char* name,
                                              const char* locale);
// `name` of the first of the module's locales that has it, else the root's. The locale used ("en"
// for the root) goes to `locale_buffer`, cut to `capacity` - 1 characters, when one is given.
std::unique_ptr<si_file> OpenLocalizedResource(si_dir& directory, const char* name,
                                               char* locale_buffer, size_t capacity);
// With a locale, `OpenResourceInLocale`; without, `OpenLocalizedResource`. Null for no directory.
std::unique_ptr<si_file> OpenResourceFile(si_dir* directory, const char* name, const char* locale);

// The whole content of resource `name` of the user's locale, with its size in `size`; null when
// there is no such resource, it is empty or it cannot be read whole.
std::unique_ptr<unsigned char[]> ReadResourceFile(const char* name, uint32_t& size);

// Makes the message catalog loader read its catalogs from these resources.
void InstallModuleResourceReader();

}  // namespace AppBackup
