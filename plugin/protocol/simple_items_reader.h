// The selection reader: a forward-only reader of the items an `ItemSelection` selects, pulled
// from a view of the session bridge in frames of at most `frame_size` records (one frame held at
// a time). Each item gives its uid (named by its archive path), rank and a data reader; the view
// is closed once, when the reader and every data reader and blob stream made from it are gone.
//
// Accessors and `MoveNext` without a current item raise 0x15d000a. `Cancel` may come from another
// thread (a frame read running meanwhile fails with 0x4000f); the rest is one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/protocol/session_bridge.h"
#include "plugin/values/item_query.h"

namespace AppBackup {

inline constexpr std::uint32_t kLoaderFrameNotPositiveErrorCode = 0x15E0009;

class ItemsReader {
 public:
  virtual ItemUid GetUid() const = 0;
  virtual std::uint32_t GetRank() const = 0;
  // Outlives the reader; keeps the view open while it or a stream of it lives.
  virtual std::unique_ptr<DataReader> CreateDataReader() const = 0;
  virtual bool IsValid() const = 0;
  // Reads the next frame when the current one is used up.
  virtual void MoveNext() = 0;
  // Cancels the view; it is still closed by the last holder.
  virtual void Cancel() = 0;
  virtual ~ItemsReader() = default;
};

// `frame_size` 0 raises 0x15E0009 and opens nothing; the view's first frame is read here.
std::unique_ptr<ItemsReader> CreateSimpleItemsReader(std::shared_ptr<ItemStorageBridge> bridge,
                                                     const ItemSelection& selection,
                                                     std::uint32_t frame_size);

}  // namespace AppBackup
