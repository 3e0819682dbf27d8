#include "plugin/archive/testing/new_archive.h"

namespace archive_testing {

ArchiveApi::OutputArchiveEnvironment FixedEnvironment() {
  return {[] { return kFixedClock; }, [] { return kFixedBiasMilliseconds; },
          [](Common::Guid& guid) {
            guid.data1 = 0x01234567;
            guid.data2 = 0x89AB;
            guid.data3 = 0x4DEF;
            for (uint8_t i = 0; i < 8; ++i) guid.data4[i] = static_cast<uint8_t>(0x80 + i);
            return true;
          }};
}

std::string FixedGuidBytes() {
  return std::string("\x01\x23\x45\x67\x89\xAB\x4D\xEF\x80\x81\x82\x83\x84\x85\x86\x87", 16);
}

NewArchive::NewArchive(std::shared_ptr<ArchiveApi::ArchiveOptionsImpl> archive_options,
                       ArchiveApi::InputArchive* continued)
    : options(std::move(archive_options)) {
  archive = std::make_unique<ArchiveApi::OutputArchive>(
      options, continued != nullptr ? *continued : empty, metadata, 0, data, 0, std::nullopt,
      FixedEnvironment());
}

ArchiveApi::ItemHandle NewSlice(ArchiveApi::OutputArchive& archive, ArchiveApi::OutputItem& root) {
  const uint64_t id = archive.AllocateItemId();
  root.AddChild(id);
  return ArchiveApi::ItemHandle(archive, archive.GetOrCreateItem(id, root.GetId()));
}

void ReleaseRoot(ArchiveApi::OutputArchive& archive, ArchiveApi::ItemHandle& root) {
  ArchiveApi::OutputItem& item = *root;
  root.Release();
  archive.MarkItemAsFree(item);
}

}  // namespace archive_testing
