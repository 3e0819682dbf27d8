// The bunches of an Incremental storage: each chain is one bunch of two place files, its meta
// stream ("bunch_<id>_incr_meta": item headers, the bunch meta record, encrypted windows and a
// footer) and its blob file ("bunch_<id>_incr_blob"). `BunchCache` hands out one `Bunch` per
// chain id; a bunch opens each file once, on first use, and keeps it; its `BunchMetaReader`
// reads the bunch meta record and single item headers, decrypting those in encrypted windows.
//
// Thread safety: the cache and each bunch lock themselves (a bunch holds its lock across the
// place queries and opens it makes); a meta reader may be used by many threads at once, every
// read taking a read handle of its own. Errors are thrown `Common::Error`s: the place's, the
// file's, the record readers' (records.h), and 0x15e001f for an encrypted item without password.
// A failed open keeps nothing, so a later call tries again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/file/wrappers/positional_clones.h"
#include "plugin/items/lazy_values.h"
#include "plugin/storage/incremental/records.h"

namespace AppBackup {
class ArchivePlace;
}  // namespace AppBackup

namespace AppBackup::Incremental {

inline constexpr std::uint32_t kPasswordRequiredErrorCode = 0x15e001f;

class BunchMetaReader {
 public:
  // The item header at `position` of the meta stream.
  virtual IncrementalItemHeader ReadRawItem(const std::int64_t& position) const = 0;
  // The bunch meta record the footer points at, into `meta`.
  virtual void ReadMeta(BunchMeta& meta) const = 0;
  virtual ~BunchMetaReader() = default;
};

class Bunch {
 public:
  virtual std::uint64_t GetId() const = 0;
  // The bytes of the meta stream and, when the meta stream exists, of the blob file. A size of 0
  // is not kept: it is computed again next time.
  virtual std::uint64_t GetSize() = 0;
  virtual std::shared_ptr<BunchMetaReader> GetMetaReader() = 0;
  // Read handles of the blob file, each with a position of its own.
  virtual std::shared_ptr<RiFileCloneGenerator> GetBlobFile() = 0;
  virtual ~Bunch() = default;
};

// One bunch per chain id, kept until `Remove`; asking creates it without touching the place.
class BunchCache : public ValueRegistry<std::uint64_t, std::shared_ptr<Bunch>> {
 public:
  virtual void Remove(std::uint64_t chain) = 0;
};

// `password` empty: none was given.
std::shared_ptr<BunchCache> CreateBunchCache(std::shared_ptr<ArchivePlace> place,
                                             std::u16string password);

std::u16string GetMetaStreamName(std::uint64_t chain);
std::u16string GetBlobFileName(std::uint64_t chain);
bool DoesChainMetaExist(ArchivePlace& place, std::uint64_t chain);

}  // namespace AppBackup::Incremental
