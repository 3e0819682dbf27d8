/*
 * Looks up message texts in the current catalog image, an atomic pointer that starts at the
 * built-in one. The first look-up registers the loader, which installs an image and then sets the
 * loaded flag. Release stores paired with acquire loads let a thread that sees a new pointer also
 * see the bytes behind it.
 */
#include "plugin/foundation/errors/message_catalog.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "plugin/foundation/errors/message_catalog_loader.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/foundation/system/module_exit.h"
#include "plugin/foundation/system/resource_callback_registry.h"

extern const unsigned char kBuiltinCatalogImage[];

namespace {

std::atomic<const unsigned char*> current_image{kBuiltinCatalogImage};
std::atomic<bool> catalog_loaded{false};

// Runs at module exit, so the registry does not keep a pointer to the loader beyond that.
void RemoveCatalogLoader() { RemoveRegistryCallback(&LoadMessageCatalog); }

}  // namespace

const unsigned char* GetBuiltinCatalogImage() { return kBuiltinCatalogImage; }

void SetCurrentCatalogImage(const unsigned char* image) {
  current_image.store(image == nullptr ? kBuiltinCatalogImage : image, std::memory_order_release);
}

const unsigned char* GetCurrentCatalogImage() {
  return current_image.load(std::memory_order_acquire);
}

void MarkMessageCatalogLoaded() { catalog_loaded.store(true, std::memory_order_release); }

bool IsInCurrentCatalog(const void* address) {
  const unsigned char* image = GetCurrentCatalogImage();
  const auto start = reinterpret_cast<uintptr_t>(image);
  const auto at = reinterpret_cast<uintptr_t>(address);
  // The first comparison keeps the unsigned subtraction from wrapping for addresses below the
  // image.
  return at >= start && at - start < GetLittleEndian<uint32_t>(image);
}

bool IsValidCatalogImage(const unsigned char* image, size_t length, uint32_t entry_count) {
  if (image == nullptr || length < kCatalogHeaderBytes) return false;
  if (GetLittleEndian<uint32_t>(image) != length ||
      GetLittleEndian<uint32_t>(image + 4) != kCatalogFormatTag)
    return false;
  // Dividing avoids an overflow that multiplying the count could cause. A length of 16 leaves room
  // for (16 - 8) / 4 = 2 entries.
  if ((length - kCatalogHeaderBytes) / 4 < entry_count) return false;
  for (uint32_t k = 0; k < entry_count; ++k) {
    const size_t entry_at = kCatalogHeaderBytes + 4 * static_cast<size_t>(k);
    // Signed 64-bit arithmetic lets a bad offset show up as out of range: entry 1 lies at 12, so
    // an offset of -100 gives -88 and is refused.
    const int64_t text_at = static_cast<int64_t>(entry_at) +
                            static_cast<int32_t>(GetLittleEndian<uint32_t>(image + entry_at));
    if (text_at < 0 || text_at % 2 != 0 || static_cast<uint64_t>(text_at) + 2 > length) {
      return false;
    }
    // The text must end with a zero unit inside the image.
    size_t unit_at = static_cast<size_t>(text_at);
    while (unit_at + 2 <= length && (image[unit_at] != 0 || image[unit_at + 1] != 0)) unit_at += 2;
    if (unit_at + 2 > length) return false;
  }
  return true;
}

const char16_t* GetMessageText(uint32_t entry) {
  if (!catalog_loaded.load(std::memory_order_acquire)) {
    const int saved_errno = errno;
    // The registry runs a newly added loader at once, under its lock; a second registration from
    // a racing thread is ignored.
    AddRegistryCallback(&LoadMessageCatalog);
    RunAtModuleExit<RemoveCatalogLoader>();
    errno = saved_errno;
  }
  if (entry >= kMessageCount) return u"";
  const unsigned char* image = GetCurrentCatalogImage();
  // Offsets count from the entry itself: entry 0 lies at 8, so an offset of 20 leads to byte 28.
  const unsigned char* slot = image + kCatalogHeaderBytes + 4 * static_cast<size_t>(entry);
  return reinterpret_cast<const char16_t*>(slot +
                                           static_cast<int32_t>(GetLittleEndian<uint32_t>(slot)));
}
