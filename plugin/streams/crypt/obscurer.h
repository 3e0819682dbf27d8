// `Serialization::Obscurer` keeps stored values unreadable at a glance, such as a protection
// password in a configuration document. It is NOT encryption: the settings that undo it are the
// same for every installation that shares them, and anyone holding them reads the value back.
//
// `CreateBlowfishObscurer` makes the one implementation: Blowfish in 64-bit cipher feedback mode,
// the initial vector taken anew at each call, so the same input always gives the same output.
// Texts gain a prefix and travel as Base64; bytes go through bare. Failures give an empty result.
// Stateless between calls: one instance serves any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Serialization {

class Obscurer {
 public:
  virtual ~Obscurer() = default;
  virtual std::u16string Obscure(const std::u16string& text) const = 0;
  virtual std::u16string Deobscure(const std::u16string& text) const = 0;
  virtual std::vector<uint8_t> ObscureBytes(const std::vector<uint8_t>& bytes) const = 0;
  virtual std::vector<uint8_t> DeobscureBytes(const std::vector<uint8_t>& bytes) const = 0;
};

inline constexpr size_t kObscurerPrefixUnits = 11;

// `key`: 1 to 72 bytes (the module's setting is a 16-character text and its terminating zero);
// `prefix`: the 11 units put before every text.
std::unique_ptr<Obscurer> CreateBlowfishObscurer(std::vector<uint8_t> key,
                                                 std::array<uint8_t, 8> initial_vector,
                                                 std::u16string prefix);

}  // namespace Serialization
