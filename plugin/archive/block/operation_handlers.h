// What the archive maintenance operations are configured with: an event handler that hears about
// errors and outcomes, a progress handler and an item filter, with their defaults. The
// process-wide defaults are made on first use (safe against concurrent first calls), live until the
// process exits and are never destroyed by callers; they hold no state, so any thread may use them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/hostcommon/error.h"

namespace ArchiveApi {

// The answer to a question put to the user.
struct QueryAnswer {
  uint32_t answer = 0;
  std::u16string text;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual QueryAnswer QueryText() = 0;
  // What to do about `error` met at `level`; the meaning of the answer is the caller's.
  virtual uint32_t ResolveError(const Common::Error& error, int32_t level) = 0;
  virtual void Notify(uint32_t event) = 0;
  // An error or an outcome at `level` (2 completed, 3 stopped or canceled, 4 failed).
  virtual void ReportError(const Common::Error& error, int32_t level) = 0;
  virtual uint32_t QueryFlag(uint32_t flag) = 0;
};

// Nothing in the engine reports progress yet; a handler hears notifications by number.
class ProgressHandler {
 public:
  virtual ~ProgressHandler() = default;
  virtual void Notify(uint32_t notification, uint64_t value) = 0;
};

// Ignores every notification.
class DefaultProgressHandler : public ProgressHandler {
 public:
  void Notify(uint32_t, uint64_t) override {}
};

class FilterItem {
 public:
  virtual ~FilterItem() = default;
  // True: the item is included.
  virtual bool Accept() = 0;
};

class Filter {
 public:
  virtual ~Filter() = default;
  virtual std::shared_ptr<FilterItem> GetItem() = 0;
};

// Accepts everything; every caller shares its one item.
class DefaultFilter : public Filter {
 public:
  class DefaultFilterItem : public FilterItem {
   public:
    bool Accept() override { return true; }
  };

  std::shared_ptr<FilterItem> GetItem() override { return item_; }

 private:
  std::shared_ptr<DefaultFilterItem> item_ = std::make_shared<DefaultFilterItem>();
};

// Traces every error it is told of or asked about at the given level; answers 0.
EventHandler& GetDefaultEventHandler();
// Silent; `ResolveError` answers 2 up to level 3 and 1 above.
EventHandler& GetNoneEventHandler();
ProgressHandler& GetDefaultProgressHandler();
Filter& GetDefaultFilter();

}  // namespace ArchiveApi
