// Estimated sizes of frame operations, in bytes, from their contents without serialising them;
// a frame is cut when their sum reaches the frame size limit.
#pragma once

#include <cstdint>

#include "plugin/protocol/write_operations_batch.h"
#include "plugin/values/property_map.h"

namespace AppBackup::Detail {

inline constexpr std::uint64_t kCloseOperationSize = 12;  // CloseItem and CloseBlob

// Per value: 8 for a number, 2 per UTF-16 unit, 1 for a flag, the length of bytes and UTF-8 text,
// 16 for a GUID.
std::uint64_t PropertyValueSize(const PropertyValueType& value);
// 24 for the map, then each name's length and value's size; a null map counts 24.
std::uint64_t PropertyMapSize(const PropertyMap* properties);

std::uint64_t EstimateSize(const CreateItemOperation& operation);
std::uint64_t EstimateSize(const UpdateItemOperation& operation);
std::uint64_t EstimateSize(const AddItemOperation& operation);
std::uint64_t EstimateSize(const CreateBlobOperation& operation);
std::uint64_t EstimateSize(const AppendBlobOperation& operation);
std::uint64_t EstimateSize(const AddBlobOperation& operation);
inline std::uint64_t EstimateSize(const CloseItemOperation&) { return kCloseOperationSize; }
inline std::uint64_t EstimateSize(const CloseBlobOperation&) { return kCloseOperationSize; }

}  // namespace AppBackup::Detail
