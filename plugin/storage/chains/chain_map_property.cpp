/*
 * Stores a set of chain ids as a text property of a place and reads it back. The ids become a flat
 * record of a count followed by that many numbers, and the record becomes Base64 text; decoding
 * takes the same steps backwards.
 */
#include "plugin/storage/chains/chain_map_property.h"

#include <vector>

#include "plugin/foundation/text/base64.h"
#include "plugin/places/archive_place.h"
#include "plugin/serialize/flat_deserializer.h"
#include "plugin/serialize/flat_serializer.h"

namespace AppBackup {
namespace {

constexpr std::uint8_t kFormatVersion = 3;
constexpr std::uint8_t kContentVersion = 1;
// The encoder and decoder share these tags, so changing one makes values already stored
// unreadable.
constexpr std::uint8_t kCountTag = 1;
constexpr std::uint8_t kIdTag = 2;

}  // namespace

std::u16string EncodeChainMap(const ChainIds& ids) {
  FlatSerializer writer(kFormatVersion, kContentVersion, 0);
  writer.Reset();
  writer.WriteUInt32(kCountTag, static_cast<std::uint32_t>(ids.size()));
  for (const std::uint64_t id : ids) writer.WritePod(kIdTag, kFlatVarUInt, id);
  const std::vector<std::uint8_t> record = writer.TakeResult();
  // Room for 4 characters per started group of 3 bytes: 10 bytes give 12 / 3 * 4 = 16. The text is
  // then cut to the end the encoder reports.
  std::string text((record.size() + 2) / 3 * 4, '\0');
  char* end = EncodeBase64(text.data(), record.data(), record.data() + record.size(),
                           kStandardBase64Alphabet, true);
  text.resize(static_cast<std::size_t>(end - text.data()));
  return std::u16string(text.begin(), text.end());
}

ChainIds DecodeChainMap(const std::u16string& text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (const char16_t unit : text) {
    // Anything beyond ASCII is no Base64; 0x80 makes the decoder refuse it.
    narrow.push_back(unit < 0x80 ? static_cast<char>(unit) : static_cast<char>(0x80));
  }
  std::string bytes;
  // Cleared so that nothing decoded before the bad character is read as a record.
  if (!DecodeBase64(bytes, narrow.data(), narrow.data() + narrow.size())) bytes.clear();
  FlatDeserializer reader(bytes.data(), bytes.size(), 0);
  const std::uint64_t count = reader.ReadSize(kCountTag);
  ChainIds ids;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t id = 0;
    reader.ReadPod(kIdTag, kFlatVarUInt, id);
    ids.insert(id);
  }
  return ids;
}

void WriteChainMapProperty(ArchivePlace& place, const std::u16string& name, const ChainIds& ids) {
  place.SetStorageProperty(name, EncodeChainMap(ids));
}

ChainIds ReadChainMapProperty(ArchivePlace& place, const std::u16string& name) {
  const Core::Optional<std::u16string> value = place.FindStorageProperty(name);
  // A property that was never set means no ids, and the decoder is not run.
  if (!value.HasValue()) return {};
  return DecodeChainMap(value.Get());
}

}  // namespace AppBackup
