// Opening an archive2 archive for reading: the root reader factories load the property-name
// dictionary and the archive version from the top-level items, newest backup first, and hand out
// the reader of the archive root (whose children are the top-level items). The storage mutex may
// be empty (no locking). Errors pass out; the names registered before a failure stay in the
// encoder.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/threads/mutex.h"
#include "plugin/items/item_reader.h"
#include "plugin/items/link_resolver.h"
#include "plugin/serialize/property_name_encoder.h"

namespace ArchiveApi {
class Archive;
}  // namespace ArchiveApi

namespace AppBackup::Archive2 {

struct Archive2Reader;

// Reference items resolve through `links`, whose encoder receives the names. `version` is set
// on success: the newest version record, else 2.
std::unique_ptr<ItemReader> CreateArchive2RootReader(std::shared_ptr<ArchiveApi::Archive> archive,
                                                     std::shared_ptr<LinkResolver> links,
                                                     std::shared_ptr<Mutex> storage_mutex,
                                                     std::uint32_t& version);

// Fills `encoder` as CreateArchive2RootReader fills the resolver's; reference items cannot be
// read through the root returned.
std::unique_ptr<ItemReader> CreateArchive2RootReaderForEncoder(
    std::shared_ptr<ArchiveApi::Archive> archive, std::shared_ptr<PropertyNameEncoder> encoder,
    std::shared_ptr<Mutex> storage_mutex);

std::unique_ptr<ItemReader> OpenArchive2RootReader(std::shared_ptr<Archive2Reader> state,
                                                   std::shared_ptr<ArchiveApi::Archive> archive,
                                                   std::uint32_t& version);

}  // namespace AppBackup::Archive2
