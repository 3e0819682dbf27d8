// One byte range of an entry read through a `PositionalReader` as a sequential stream: each `Read`
// is exactly one `ReadBlock` of the rest of the range, at most 4 GiB - 1 bytes (no buffering, no
// copy), and the stream advances by what the reader delivered. Once the range is used up every
// read asks for 0 bytes. One thread at a time; the reader may be shared with other streams.
//
// Errors: the reader's, as thrown; the stream then stays where it was. A block that comes back
// short (the entry ends inside the range: cut) is 0x4000d naming `item`, and so is every later
// read: data cut short is never handed on as if whole.
#pragma once

#include <memory>
#include <string>

#include "plugin/storage/chains/positional_reader.h"
#include "plugin/streams/input_stream.h"

namespace AppBackup {

// `name` is the entry's key for the reader; `item` names the item whose data this is, for errors.
std::unique_ptr<InputStream> CreateStreamOverPositionalReader(
    std::shared_ptr<PositionalReader> reader, const std::u16string& name, const ByteRange& range,
    const std::u16string& item);

}  // namespace AppBackup
