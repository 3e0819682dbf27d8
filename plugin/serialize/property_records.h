// Flat records of item identities, property values and property maps, and the containers the
// incremental storage reads. Writers append to a `FlatSerializer` whose `Reset` has run; readers
// take the fields in the same order. Markers (tag 0) are written and read only when the record
// is tagged. Errors are the flat format's (flat_deserializer.h) and these:
// 0x15d083b a property kind other than 1 to 6; 0x15d001f a GUID block that is not 16 bytes.
//
// Records (field: content):
//   item identity:   1 name (text), 2 item type (code 2), 3 backup time (code 4)
//   property value:  1 kind (code 1: 1 flag, 2 number, 3 UTF-16 text, 4 bytes, 5 UTF-8 text,
//                    6 GUID), 2 the value (codes 9, 3 with 8 bytes, 5, 7, 10, 7 with 16 bytes);
//                    UTF-16 text written with `kFlatUtf8Strings` is kind 5 and reads back as
//                    UTF-8 text
//   property map:    1 count (code 3); per entry in key order marker 2, {1 key (code 10),
//                    marker 2, property value}
//   optional map:    1 present (code 9); when present marker 2, property map
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/serialize/flat_deserializer.h"
#include "plugin/serialize/flat_serializer.h"
#include "plugin/values/item_uid.h"
#include "plugin/values/property_map.h"
#include "plugin/values/property_value.h"

inline constexpr std::uint32_t kUnsupportedPropertyKindErrorCode = 0x15d083b;

void WriteItemUid(FlatSerializer& writer, const AppBackup::ItemUid& uid);
void ReadItemUid(FlatDeserializer& reader, AppBackup::ItemUid& uid);

void WritePropertyValue(FlatSerializer& writer, const AppBackup::PropertyValueType& value);
// Replaces `value` once the whole value has been read.
void Read(FlatDeserializer& reader, AppBackup::PropertyValueType& value);

void WritePropertyMap(FlatSerializer& writer, const AppBackup::PropertyMap& map);
// Clears `map` first; a key stored twice keeps the value read last.
void ReadPropertyMap(FlatDeserializer& reader, AppBackup::PropertyMap& map);

// Null writes the absent form.
void WriteSharedPropertyMap(FlatSerializer& writer,
                            const std::shared_ptr<const AppBackup::PropertyMap>& map);
// Null when absent.
void ReadOptionalPropertyMap(FlatDeserializer& reader,
                             std::unique_ptr<AppBackup::PropertyMap>& map);
void ReadSharedPropertyMap(FlatDeserializer& reader, std::shared_ptr<AppBackup::PropertyMap>& map);

// Containers: field 1 the count, then each element as field 2.
void ReadContainer(FlatDeserializer& reader, std::vector<std::string>& texts);
void ReadContainer(FlatDeserializer& reader, std::vector<AppBackup::ItemUid>& uids);
void ReadContainer(FlatDeserializer& reader,
                   std::map<std::uint32_t, std::shared_ptr<AppBackup::PropertyMap>>& maps);
