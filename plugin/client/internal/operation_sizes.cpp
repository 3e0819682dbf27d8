/*
 * Estimates an operation's size as a fixed base for its kind plus the lengths of its variable
 * parts, read straight from the operation in memory. Value sizes add up to a property map's size,
 * and map sizes feed the update of an item, so changing one value's weight shifts the totals built
 * on it. The functions keep no state and may be called in any order.
 */
#include "plugin/client/internal/operation_sizes.h"

#include <type_traits>
#include <variant>

namespace AppBackup::Detail {
namespace {

constexpr std::uint64_t kCreateItemBaseSize = 60;
constexpr std::uint64_t kUpdateItemBaseSize = 56;
constexpr std::uint64_t kReferenceBaseSize = 36;
constexpr std::uint64_t kPropertyMapBaseSize = 24;
constexpr std::uint64_t kAddItemSize = 140;
constexpr std::uint64_t kAddItemWithBlobBaseSize = 172;
constexpr std::uint64_t kCreateBlobSize = 24;
constexpr std::uint64_t kAppendBlobBaseSize = 28;
constexpr std::uint64_t kAddBlobBaseSize = 32;
constexpr std::uint64_t kGuidSize = 16;

// A missing buffer counts as empty, so an append without data still costs its base of 28.
std::uint64_t DataLength(const std::shared_ptr<Buffer>& data) {
  return data == nullptr ? 0 : data->GetDataSize();
}

// Counts code units, not characters: a character stored as a surrogate pair takes 4 bytes.
std::uint64_t Utf16Bytes(const std::u16string& text) { return 2 * text.size(); }

}  // namespace

std::uint64_t PropertyValueSize(const PropertyValueType& value) {
  // `held` arrives as a const reference, so `decay_t` must strip that before the exact type
  // comparisons can match.
  return std::visit(
      [](const auto& held) -> std::uint64_t {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::uint64_t>) {
          return sizeof(std::uint64_t);
        } else if constexpr (std::is_same_v<Held, std::u16string>) {
          return Utf16Bytes(held);
        } else if constexpr (std::is_same_v<Held, bool>) {
          return 1;
        } else if constexpr (std::is_same_v<Held, Common::Guid>) {
          return kGuidSize;
        } else {
          return held.size();  // bytes and UTF-8 text
        }
      },
      value);
}

// One number under a four-byte name gives 24 + 4 + 8 = 36.
std::uint64_t PropertyMapSize(const PropertyMap* properties) {
  std::uint64_t size = kPropertyMapBaseSize;
  if (properties == nullptr) return size;
  for (const auto& [name, value] : *properties) size += name.size() + PropertyValueSize(value);
  return size;
}

std::uint64_t EstimateSize(const CreateItemOperation& operation) {
  return kCreateItemBaseSize + Utf16Bytes(operation.uid.name);
}

// Ranks add nothing. With one null map, one reference of 3 units and one removed child of 2 units:
// 56 + 24 + (36 + 6) + 4 = 126.
std::uint64_t EstimateSize(const UpdateItemOperation& operation) {
  std::uint64_t size = kUpdateItemBaseSize;
  for (const auto& [rank, properties] : operation.properties) {
    size += PropertyMapSize(properties.get());
  }
  for (const ItemUid& reference : operation.references) {
    size += kReferenceBaseSize + Utf16Bytes(reference.name);
  }
  for (const std::u16string& name : operation.removed_children) size += Utf16Bytes(name);
  return size;
}

std::uint64_t EstimateSize(const AddItemOperation& operation) {
  // The blob's presence picks the base, not its data: a blob with a null buffer counts 172, not
  // 140.
  if (!operation.blob.HasValue()) return kAddItemSize;
  return kAddItemWithBlobBaseSize + DataLength(operation.blob.Get().data);
}

std::uint64_t EstimateSize(const CreateBlobOperation&) { return kCreateBlobSize; }

std::uint64_t EstimateSize(const AppendBlobOperation& operation) {
  return kAppendBlobBaseSize + DataLength(operation.data);
}

std::uint64_t EstimateSize(const AddBlobOperation& operation) {
  return kAddBlobBaseSize + DataLength(operation.data);
}

}  // namespace AppBackup::Detail
