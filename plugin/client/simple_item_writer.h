// The item writer a client archive session hands out: it stores nothing itself. Each item is a
// handle of the session's `ClientWriteSession`, and each writer call is one call of that session
// for the handle. Children get writers of their own over the same session; destroying a parent
// does not touch them.
//
// `Close` closes the item committed; destroying an unclosed writer closes it uncommitted (and
// traces a failure). Calls after the close raise 0x15d0015; session errors pass through. One
// thread at a time per writer; writers of one tree may run on different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/client/client_write_session.h"
#include "plugin/items/item_writer.h"

namespace AppBackup {

// Open modes whose low 31 bits are this allow referenced children.
inline constexpr std::uint32_t kChangeBasedMode = 4;

// Opens the root item of the named storage in the session; the root's path is empty.
std::unique_ptr<ItemWriter> CreateSimpleItemWriter(std::shared_ptr<ClientWriteSession> session,
                                                   const std::u16string& storage_name,
                                                   const PropertyMapHolder& storage_properties,
                                                   std::uint32_t mode);

}  // namespace AppBackup
