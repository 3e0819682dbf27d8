// `AppBackup::PropertyNameEncoder`: the dictionary between item property names and 16-bit property
// ids that one storage session shares. Ids are given out densely from 0 in first-use order
// (`Encode`) or taken over from a storage (`Register`); pairs are never removed. The encoder stores
// nothing itself: storage writers persist pairs through callbacks, which hear every new pair and,
// on registering, every pair already known. A callback may hear a pair twice when it registers
// while that pair is being entered; it never misses one.
//
// Thread-safe: one spin lock guards the dictionary and the callback list, held only for the map
// work and copies, never while a callback runs (callbacks may call back into the encoder).
//
// A callback that fails with a `Common::Error` does not keep the others from hearing the pair; the
// first such failure is then raised to the caller of `Encode`, `Register` or `RegisterCallback`,
// because the callbacks are the only persistence of the pair (which stays entered).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/foundation/threads/callback_holder.h"

namespace AppBackup {

class PropertyNameEncodingCallback {
 public:
  virtual void OnPropertyRegistered(const std::string& name, std::uint16_t id) = 0;
  virtual ~PropertyNameEncodingCallback() = default;
};

class PropertyNameEncoder
    : private CallbackHolder<PropertyNameEncodingCallback,
                             &PropertyNameEncodingCallback::OnPropertyRegistered> {
 public:
  // Destroying it unregisters the callback; it may outlive the encoder.
  using Registration = CallbackRegistration;

  PropertyNameEncoder() = default;
  PropertyNameEncoder(const PropertyNameEncoder&) = delete;
  PropertyNameEncoder& operator=(const PropertyNameEncoder&) = delete;

  // The id of a non-empty name, a new one (the highest in use plus one) when it is unknown.
  // Raises 0x15d001f for an empty name and 0x15d0034 when all 65536 ids are taken.
  std::uint16_t Encode(const std::string& name);
  // Enters a pair read from a storage. Raises 0x15d001f for an empty name or a known name with
  // another id, 0x15d000b when the id belongs to another name.
  void Register(const std::string& name, std::uint16_t id);
  // The name of an id; 0x15d000b when no name has it.
  void GetPropertyName(std::uint16_t id, std::string& name) const;
  std::string GetPropertyName(std::uint16_t id) const;

  // Tells the callback every known pair (in name order), then every new one while the
  // registration lives. An expired callback is registered and never told.
  Registration RegisterCallback(std::weak_ptr<PropertyNameEncodingCallback> callback);

 private:
  // Tells every live callback; raises the first Common::Error a callback threw.
  void Notify(const std::string& name, std::uint16_t id);

  std::vector<std::string> names_;            // by id; empty: a gap
  std::map<std::string, std::uint16_t> ids_;  // by name, byte order
};

std::shared_ptr<PropertyNameEncoder> CreatePropertyNameEncoder();

}  // namespace AppBackup
