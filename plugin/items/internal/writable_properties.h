// Readers may hand out a storage's own property map; a decorator that adds to what it read
// changes a copy, never the storage's map.
#pragma once

#include <memory>

#include "plugin/items/item_reader.h"

namespace AppBackup::Detail {

inline PropertyMap& MakeWritable(PropertyMapHolder& holder) {
  holder =
      holder == nullptr ? std::make_shared<PropertyMap>() : std::make_shared<PropertyMap>(*holder);
  return *holder;
}

}  // namespace AppBackup::Detail
