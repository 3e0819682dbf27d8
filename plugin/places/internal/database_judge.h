// Whether an entry of the host archive holds a sound SQLite database, asked before its content is
// trusted: a shadow before its switch is recorded, finished or read in place of its live entry, and
// a live database before a save builds on it. The switch record's digests tell that a shadow holds
// what its save wrote; only this tells that what was written is a database at all (a mirror
// damaged in the scratch space, or a live database the disk damaged, is copied faithfully).
//
// The header alone costs one read of 100 bytes and bounds what may be read after it: a database is
// exactly as long as its header's page count says. The whole check is SQLite's `quick_check` over
// the entry, read-only, through a VFS of this file's own: every page of every b-tree and of the
// freelist, and each page used once, without the cross-check of the indexes against their tables.
//
// Safe from any thread: each call opens a connection of its own. A host error reading the entry is
// thrown as `Common::Error`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plugin/places/archive_place.h"
#include "plugin/places/host_archive.h"

namespace AppBackup::Detail {

// The header every SQLite database begins with.
inline constexpr std::size_t kDatabaseHeaderBytes = 100;

// The size the SQLite header `head` (the first bytes of a file) gives its database, its page size
// times its page count. Empty when `head` is no header SQLite 3.7.0 or later left: another magic, a
// page size or layout SQLite never writes, or a page count the header does not vouch for.
std::optional<std::uint64_t> DatabaseSizeByHeader(std::string_view head);

enum class DatabaseCheck {
  kHeader,  // the header, and that it gives the entry's size
  // That, then every page's checksum of a database that carries them, or SQLite's quick check of
  // one without.
  kWhole,
  // The header only for a database that carries page checksums, whose pages are checked as they
  // are read (plugin/sqlite); the whole check of one without.
  kWholeUnlessChecksummed,
};

// Empty when the entry `entry` of `size` bytes holds a sound database (an empty entry is SQLite's
// empty database); else what is wrong, words to follow "is not a sound database: ". With `reader`
// the database is the content it reads from the stored bytes (a protected storage's plain text),
// and stored bytes it cannot read are damage too.
std::optional<std::u16string> FindDatabaseDamage(HostArchive& archive, const std::string& entry,
                                                 std::uint64_t size, DatabaseCheck check,
                                                 const StoredContentReader& reader = {});

// The same of a file already open: `stored`, of `size` bytes, read from its start.
std::optional<std::u16string> FindDatabaseDamage(const std::shared_ptr<ri_file>& stored,
                                                 std::uint64_t size, DatabaseCheck check,
                                                 const StoredContentReader& reader = {});

// Whether the entry `entry` of `size` bytes ends as a protected storage's encrypted container does
// (the trailer of its last block): content that only its password reads, so only a check under it
// can judge it. A host error counts as no.
bool LooksEncrypted(HostArchive& archive, const std::string& entry, std::uint64_t size);

}  // namespace AppBackup::Detail
