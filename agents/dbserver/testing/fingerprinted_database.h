#pragma once
// A database holding every kind of object a restore must bring back, for fingerprint tests
// (fingerprint.h): InnoDB tables of both routes (plain, with foreign keys and full-text indexes,
// partitioned and subpartitioned), MyISAM and Aria ones, a sequence drawn from, system-versioned
// tables, routines made under other character sets, collations and SQL modes, views of views,
// triggers in a set order, qualified and not, events of each status, and objects of a definer
// since deleted. For integration tests.

#include <cstddef>
#include <string>
#include <vector>

namespace agent::dbserver::testing {

inline constexpr char kFingerprintedDatabase[] = "fingerprinted";
// The lines of its fingerprint.
inline constexpr std::size_t kFingerprintedLines = 41;

// The statements that make it, to run in order on one connection; they make and delete the user
// 'gone'@'localhost'.
std::vector<std::string> MakeFingerprintedDatabase();
// The statements that drop it (and that user) again, whatever of it is there.
std::vector<std::string> DropFingerprintedDatabase();

}  // namespace agent::dbserver::testing
