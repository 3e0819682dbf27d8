/*
 * Decodes the resident attributes of a slice item into plain value structs. `ResidentAttributes`
 * picks the face that can enumerate them; `CreateSliceItem` then goes through all of them, while
 * the other views stop at the first match that `FindResident` returns. Fixed-size fields go
 * through `ReadExactly`, which turns a short read into the essence error. The slice record, the
 * slice text and the statistics handle their lengths themselves.
 */
#include "plugin/archive/internal/facade/special_items.h"

#include <limits>
#include <vector>

#include "plugin/archive/input_item_facade.h"
#include "plugin/archive/internal/facade/output_item_impl.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x3E8D1F6B20A4C957;
constexpr uint32_t kItemEssenceError = 0x170813;

// Slice record (attribute 128), all integers little-endian but the GUID:
//   0-15  GUID in RFC 4122 byte order (first three fields big-endian)
//   16-23 u64 record value
//   24    flag, set when 1
//   25-28 u32 form number: 2; absent in the 25-byte form 0
//   29-30 u16 text length n in UTF-16 units (form 2)
//   31-   n UTF-16 units (form 2)
constexpr uint32_t kRecordHeadBytes = 31;
constexpr uint32_t kRecordForm0Bytes = 25;
constexpr uint32_t kRecordForm2 = 2;
// Two 4-byte counts and three 8-byte sizes make 32; the long form adds a 4-byte lead word and an
// 8-byte last value, 44 in all.
constexpr uint32_t kStatisticBytes = 32;
constexpr uint32_t kLongStatisticBytes = 44;

// `function` becomes the error's site name, so callers pass the name of the reading step, not
// their own C++ name.
[[noreturn]] void ThrowEssenceError(const char* function) {
  throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, function, 1), kItemEssenceError,
                             GetMessageText(kMsgItemEssenceIncorrect));
}

// The faces that can read their resident values back.
std::unique_ptr<InputAttributeEnumerator> ResidentAttributes(Item& item) {
  if (auto* input = dynamic_cast<InputItemFacade*>(&item)) return input->EnumAttributes(0);
  if (auto* output = dynamic_cast<OutputItemImpl*>(&item)) return output->EnumAttributes(0);
  RefuseReadOnly("EnumAttributes");
}

// Positioned on the first resident attribute whose id `accept` takes; none when there is none.
template <typename Accept>
std::unique_ptr<InputAttributeEnumerator> FindResident(Item& item, Accept accept) {
  // The enumerator is handed back still standing on the match, so the caller can read the value at
  // once.
  std::unique_ptr<InputAttributeEnumerator> attributes = ResidentAttributes(item);
  while (attributes->MoveNext()) {
    if (accept(attributes->GetId())) return attributes;
  }
  return nullptr;
}

void ReadExactly(InputAttributeEnumerator& attribute, void* buffer, uint32_t count,
                 const char* function) {
  // Only too few bytes fail; bytes beyond `count` stay unread and are ignored.
  if (attribute.Read(buffer, count) != count) ThrowEssenceError(function);
}

uint16_t BigEndian16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

Common::Guid GuidFromRfc4122(const uint8_t* bytes) {
  Common::Guid guid;
  // Bytes 00 11 22 33 give 0x0011 << 16 | 0x2233 = 0x00112233. The high half is widened to
  // unsigned first, so the shift cannot run into an int's sign bit.
  guid.data1 = uint32_t{BigEndian16(bytes)} << 16 | BigEndian16(bytes + 2);
  guid.data2 = BigEndian16(bytes + 4);
  guid.data3 = BigEndian16(bytes + 6);
  for (int i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
  return guid;
}

void ReadSliceRecord(InputAttributeEnumerator& attribute, SliceItem& slice) {
  uint8_t record[kRecordHeadBytes] = {};
  // The buffer starts as zeros with form 2 preset, so a value that ends before byte 29 has text
  // length 0 and no text is read.
  PutLittleEndian(record + 25, kRecordForm2, 4);
  const uint32_t read = attribute.Read(record, kRecordHeadBytes);
  // Exactly 25 bytes mark form 0, whose record has no form field to look at.
  const uint32_t form = read == kRecordForm0Bytes ? 0 : GetLittleEndian<uint32_t>(record + 25);
  const auto length = GetLittleEndian<uint16_t>(record + 29);
  if (form == kRecordForm2 && length > 0) {
    std::vector<uint8_t> text(size_t{length} * 2);
    // Continues right after the 31-byte head. The length counts units, so 3 units need 6 more
    // bytes, and fewer are an error.
    ReadExactly(attribute, text.data(), static_cast<uint32_t>(text.size()), "PreloadAttributes");
    slice.record_text.resize(length);
    for (size_t i = 0; i < length; ++i) {
      slice.record_text[i] = static_cast<char16_t>(GetLittleEndian<uint16_t>(&text[i * 2]));
    }
  }
  // The head fields are taken whatever the form is; an unknown form only loses its text.
  slice.guid = GuidFromRfc4122(record);
  slice.record_value = GetLittleEndian<uint64_t>(record + 16);
  slice.kind_three = record[24] == 1;
}

void ReadSliceText(InputAttributeEnumerator& attribute, SliceItem& slice) {
  const uint64_t size = attribute.Size();
  // `Read` takes a 32-bit count, so a larger size would be cut by the cast below. Refusing it here
  // also comes before the buffer is allocated.
  if (size > std::numeric_limits<uint32_t>::max()) ThrowEssenceError("PreloadAttributes");
  std::vector<uint8_t> bytes(size);
  const uint32_t read = attribute.Read(bytes.data(), static_cast<uint32_t>(size));
  // Only whole units count: 7 bytes read give 3 units. A short read shortens the text and is no
  // error.
  slice.text.resize(read / 2);
  for (size_t i = 0; i < slice.text.size(); ++i) {
    slice.text[i] = static_cast<char16_t>(GetLittleEndian<uint16_t>(&bytes[i * 2]));
  }
}

// Statistics are unsigned: a stored negative value is reported and kept as it wraps.
template <typename T>
T CheckedStatistic(int64_t value) {
  // Reporting does not replace the value: -5 as a 64-bit statistic is kept as 2^64 - 5.
  if (value < 0) SafeAssertFailed("!\"Statistic incorrect\"", __FILE__, __LINE__);
  if (value > 0 && static_cast<uint64_t>(value) > std::numeric_limits<T>::max()) {
    SafeAssertFailed("!\"Statistic overflow\"", __FILE__, __LINE__);
  }
  return static_cast<T>(value);
}

}  // namespace

SliceItem CreateSliceItem(Item& item) {
  SliceItem slice;
  slice.id = item.GetId();
  std::unique_ptr<InputAttributeEnumerator> attributes = ResidentAttributes(item);
  // One pass serves all three attributes, so their order in the item does not matter, and an
  // absent one leaves its defaults.
  while (attributes->MoveNext()) {
    switch (attributes->GetId()) {
      case kSliceRecordAttribute:
        ReadSliceRecord(*attributes, slice);
        break;
      case kSliceExtraAttribute: {
        uint8_t value[8];
        ReadExactly(*attributes, value, sizeof value, "PreloadAttributes");
        slice.extra_value = GetLittleEndian<uint64_t>(value);
        break;
      }
      case kSliceTextAttribute:
        ReadSliceText(*attributes, slice);
        break;
      default:
        break;
    }
  }
  return slice;
}

TimeZoneItem CreateTimeZoneItem(Item& item) {
  TimeZoneItem zone;
  zone.id = item.GetId();
  auto found = FindResident(item, [](uint32_t id) { return id == kTimeZoneAttribute; });
  if (found) {
    uint8_t value[4];
    ReadExactly(*found, value, sizeof value, "PreloadAttributeTimeZone");
    zone.time_zone = GetLittleEndian<int32_t>(value);
  }
  return zone;
}

BackupStateItem CreateBackupStateItem(Item& item) {
  constexpr uint32_t kPartiallyBroken = 2;
  // Asked before any attribute is looked up, so a broken item's stored state is neither read nor
  // able to fail the view.
  if (item.IsItemPartiallyBroken()) return {kPartiallyBroken};
  auto found = FindResident(item, [](uint32_t id) { return id == kBackupStateAttribute; });
  // No stored state means state 0, which `SliceStateOf` maps to usable.
  if (!found) return {};
  uint8_t state = 0;
  ReadExactly(*found, &state, 1, "Preload");
  return {state};
}

StatisticItem CreateStatisticItem(Item& item) {
  StatisticItem statistic;
  auto found = FindResident(
      item, [](uint32_t id) { return id == kStatisticAttribute || id == kLongStatisticAttribute; });
  if (!found) return statistic;
  const bool long_form = found->GetId() == kLongStatisticAttribute;
  const uint32_t size = long_form ? kLongStatisticBytes : kStatisticBytes;
  uint8_t record[kLongStatisticBytes] = {};
  if (long_form) PutLittleEndian(record, kLongStatisticBytes, 4);
  // Nothing has been decoded yet, so a short record yields the default view: zeros, and `valid`
  // false.
  if (found->Read(record, size) != size) return statistic;
  // The long form leads with a word the reader does not interpret.
  const uint8_t* fields = long_form ? record + 4 : record;
  // The counts are read as signed so that the check can see a negative one: stored FF FF FF FF is
  // -1, reported and kept as 0xFFFFFFFF.
  statistic.child_counts = CheckedStatistic<uint32_t>(GetLittleEndian<int32_t>(fields));
  statistic.directories_counts = CheckedStatistic<uint32_t>(GetLittleEndian<int32_t>(fields + 4));
  statistic.total_size = CheckedStatistic<uint64_t>(GetLittleEndian<int64_t>(fields + 8));
  statistic.total_size_on_disk = CheckedStatistic<uint64_t>(GetLittleEndian<int64_t>(fields + 16));
  statistic.shared_size_on_disk = CheckedStatistic<uint64_t>(GetLittleEndian<int64_t>(fields + 24));
  // Offset 36 counts from the start of the record, not from `fields`: 4 for the lead word, 8 for
  // the counts and 24 for the sizes.
  statistic.extra_size = long_form ? GetLittleEndian<uint64_t>(record + 36) : ~uint64_t{0};
  statistic.valid = true;
  return statistic;
}

}  // namespace ArchiveApi
