#pragma once
// The ranked storage's archive versions at which what its databases hold changed, shared by the
// writer and the readers.

#include <cstdint>

namespace AppBackup {

// Up to this version attribute names are stored as text, so no ids are saved.
inline constexpr std::uint32_t kLastTextNamesVersion = 2;

}  // namespace AppBackup
