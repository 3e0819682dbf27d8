#include "plugin/bridge/deduplication_properties.h"

#include <utility>

#include "plugin/serialize/flat_deserializer.h"
#include "plugin/values/property_value_conversions.h"

namespace AppBackup {
namespace {

constexpr std::uint8_t kCountField = 1;
constexpr std::uint8_t kTagField = 2;
constexpr std::uint32_t kTaggedWithHeader = 0;

}  // namespace

std::string GetBlockHashesPropertyName(std::uint8_t tag) {
  return kBlockHashesPropertyPrefix + std::to_string(tag);
}

std::set<std::uint8_t> ReadDeduplicatedBlobs(const PropertyMap& properties) {
  PropertyBytes bytes;
  ExtractPropertyValue(GetPropertyValue(properties, kDeduplicatedBlobsProperty), bytes);
  FlatDeserializer reader(bytes.data(), bytes.size(), kTaggedWithHeader);
  // The stored count is not trusted for room: the set grows with the tags actually read, and a
  // count beyond the data ends at the end of the data.
  const std::uint64_t count = reader.ReadSize(kCountField);
  std::set<std::uint8_t> tags;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint8_t tag = 0;
    reader.ReadPod(kTagField, kFlatByte, tag);
    tags.insert(tag);
  }
  return tags;
}

PropertyMapHolder RemoveDeduplicationProperties(PropertyMapHolder properties) {
  if (properties == nullptr || properties->count(kDeduplicatedBlobsProperty) == 0) {
    return properties;
  }
  const std::set<std::uint8_t> tags = ReadDeduplicatedBlobs(*properties);
  properties->erase(kDeduplicatedBlobsProperty);
  for (const std::uint8_t tag : tags) properties->erase(GetBlockHashesPropertyName(tag));
  return properties;
}

}  // namespace AppBackup
