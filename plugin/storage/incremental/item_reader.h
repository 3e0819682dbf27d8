// The readers of the items below an Incremental storage's root. Each reader holds its own decoded
// item header; a child's header is read anew at every `FindChild` hit and every child the
// enumeration yields. Direct children lie in the children bunch's meta stream; referenced
// children, named by their full path, are resolved through the session's link resolver. Blobs are
// read forward only from the own bunch's blob file, as it stores them.
//
// Readers hold no lock and change nothing after creation; they keep their bunches and resolver
// alive. Errors are thrown `Common::Error`s: 0x15e001c for a rank and 0x15e001d for a blob tag the
// item lacks, 0x165000c for a reference that cannot be resolved, and those of the bunches.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/items/item_reader.h"
#include "plugin/storage/incremental/records.h"

namespace AppBackup {
class LinkResolver;
}  // namespace AppBackup

namespace AppBackup::Incremental {

class Bunch;

// The root item of a backup: its header from `own`, its direct children from `children`.
ItemReaderPtr CreateIncrementalItemReader(const RootItemDescriptor& root,
                                          std::shared_ptr<Bunch> own,
                                          std::shared_ptr<Bunch> children,
                                          std::shared_ptr<LinkResolver> resolver);

// A direct child of an item of backup time `parent_time`; a child of another time comes inside a
// version propagator carrying the parent's.
ItemReaderPtr CreateChildItemReader(const ItemDescriptor& child, std::shared_ptr<Bunch> children,
                                    std::shared_ptr<LinkResolver> resolver,
                                    std::int64_t parent_time);

}  // namespace AppBackup::Incremental
