// The local read session: the `ReadSession` a local session bridge makes when it opens. It keeps
// the views of `factory` and the blob streams opened through them under handles of `handles`,
// which views and blobs share (a new generator's first handle is 1). Its lock guards only the
// handle maps and is never held across a view's or a stream's work, so a long frame read on one
// view holds up no other. Thread-safe.
#pragma once

#include <memory>

#include "plugin/bridge/local_items_view.h"
#include "plugin/protocol/handle_generator.h"
#include "plugin/protocol/read_session.h"

namespace AppBackup {

std::unique_ptr<ReadSession> CreateLocalReadSession(std::shared_ptr<ItemsViewFactory> factory,
                                                    std::shared_ptr<HandleGenerator> handles);

}  // namespace AppBackup
