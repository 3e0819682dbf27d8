// Streams over file objects. Each factory moves the file (or stream) holder into the new stream,
// leaving the caller's holder empty; the stream releases it by its kind (owned: deleted, shared:
// one reference dropped, borrowed: nothing). File errors are thrown as `Common::Error`s with the
// stream operation's site; the end of the data (0x40002) is no error: a read then returns what it
// got, or nothing.
//
//   auto stream = CreateOutputStreamOverOFile(PointerVariant<o_file>::Owned(std::move(file)));
//   stream->Write(std::move(buffer));
//   stream->Close();  // flushes; dropping an unclosed stream releases the file without a flush
#pragma once

#include <memory>

#include "plugin/file/model/file_object.h"
#include "plugin/foundation/system/pointer_variant.h"
#include "plugin/streams/input_stream.h"
#include "plugin/streams/output_stream.h"
#include "plugin/streams/random_access_input_stream.h"

namespace AppBackup {

// One file read per stream read, into a buffer of the asked size (a short read is returned as a
// region of it, not copied). Sizes of 4 GiB or more raise 0x15d0034.
std::unique_ptr<InputStream> CreateInputStreamOverIFile(PointerVariant<i_file> file);

// Reads and positions share the file's one position; every operation runs under the stream's
// recursive mutex, so a positional read (save, seek, read, restore) is never interleaved with
// another call on the same stream.
std::unique_ptr<RandomAccessInputStream> CreateInputStreamOverRiFile(PointerVariant<ri_file> file);

// Active from creation: Write passes the bytes on (a short write raises 0x40004), Close commits
// (flush, then release). Write or Close after Close raises 0x15d0015.
std::unique_ptr<OutputStream> CreateOutputStreamOverOFile(PointerVariant<o_file> file);

// A stream over `file`, which writes into `origin`: Close closes the file's stream (its last bytes
// reach the origin), then the origin. Dropping it closes neither.
std::unique_ptr<OutputStream> CreateOutputStreamWithOriginClosing(
    PointerVariant<o_file> file, PointerVariant<OutputStream> origin);

// Releases the holder by its kind and leaves it empty.
void ReleaseFileReference(PointerVariant<i_file>& file);

}  // namespace AppBackup
