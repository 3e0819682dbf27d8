// Chains of an Incremental storage in a memory place, for the storage's tests: a meta stream of
// item headers ending with a bunch meta record, and a blob file. Header-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/places/testing/memory_archive_place.h"
#include "plugin/storage/incremental/bunch.h"
#include "plugin/storage/incremental/testing/meta_stream_writer.h"

namespace incremental_testing {

// Lays out the chain's meta stream: the headers in turn (their positions returned), then the
// bunch meta record.
inline std::vector<std::int64_t> PutChain(
    session_testing::MemoryArchivePlace& place, std::uint64_t chain,
    const AppBackup::Incremental::BunchMeta& meta,
    const std::vector<AppBackup::Incremental::IncrementalItemHeader>& headers = {}) {
  MetaStreamBuilder builder;
  std::vector<std::int64_t> positions;
  for (const auto& header : headers) positions.push_back(builder.Append(WriteItemHeader(header)));
  place.Put(AppBackup::Incremental::GetMetaStreamName(chain), builder.Finish(meta));
  return positions;
}

}  // namespace incremental_testing
