// The message catalog: look-up of catalog texts and the current catalog image.
//
// Image layout (little-endian; the built-in English image and every translated one):
//   offset 0       u32  total size of the image in bytes
//   offset 4       u32  format tag 1686
//   offset 8 + 4k  i32  entry k: offset of its text, counted from this entry's own position
//   behind         UTF-16 texts, each ending with a zero unit (texts may be shared)
// Every image that was ever current stays in memory until exit, so text addresses stay valid.
// Look-ups may run on any thread and take no lock once the catalog is loaded.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kCatalogFormatTag = 1686;
inline constexpr size_t kCatalogHeaderBytes = 8;

// The entry's NUL-terminated UTF-16 text in the current catalog; errno is left unchanged. On first
// use the module's catalog loader is registered (and so run at once). An entry beyond the table
// gives the empty text.
const char16_t* GetMessageText(uint32_t entry);

// True when `address` lies inside the current catalog image.
bool IsInCurrentCatalog(const void* address);

// True when `image` is a complete, self-consistent image of `entry_count` entries: the size word
// equals `length`, the tag is 1686, every entry points at an even offset inside the image and its
// text ends within it.
bool IsValidCatalogImage(const unsigned char* image, size_t length, uint32_t entry_count);

// The built-in English image.
const unsigned char* GetBuiltinCatalogImage();

// Makes `image` current (null: the built-in image). The caller keeps the image until exit.
void SetCurrentCatalogImage(const unsigned char* image);
const unsigned char* GetCurrentCatalogImage();

// Called by the catalog loader once it has installed an image.
void MarkMessageCatalogLoaded();
