// Identifiers of the catalog messages: the entry numbers of the message table.
#pragma once

#include <cstdint>

enum MessageId : uint32_t {
#define TARVO_MESSAGE(identifier, text) identifier,
#include "plugin/foundation/errors/message_table.inc"
#undef TARVO_MESSAGE
  kMessageCount
};
