// Readings of an archive read back through `RiFilesInputArchive`: child ids, children opened by
// id, resident values and whole nonresident attributes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/archive/internal/read/input_item_impl.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"

namespace archive_testing {

std::vector<uint64_t> ChildIds(ArchiveApi::InputItem& item);
// The child `id` of `parent` opened, or none.
std::shared_ptr<ArchiveApi::InputItemImpl> FindChild(ArchiveApi::RiFilesInputArchive& archive,
                                                     ArchiveApi::InputItem& parent, uint64_t id);
// The item at the end of `path` (child ids from the root), or none.
std::shared_ptr<ArchiveApi::InputItemImpl> FindItem(ArchiveApi::RiFilesInputArchive& archive,
                                                    const std::vector<uint64_t>& path);
// The value of resident attribute `id`, or "<none>".
std::string ResidentValue(ArchiveApi::InputItem& item, uint32_t id);
// The nonresident attribute at `index` read whole.
std::string ReadNonresident(ArchiveApi::InputItemImpl& item, size_t index);

}  // namespace archive_testing
