#pragma once
// A canceller for an operation that lives inside a longer one. It follows the longer operation's
// canceller (the source, held weakly) and has an own canceller that it cancels itself: cancelling
// the source cancels the own canceller too, never the other way round.
//
// While the source lives, IsCancelled follows the source alone; CheckCancelled raises when
// either is cancelled (the source first). Once the source has gone, both follow the own
// canceller. Callbacks register with the own canceller.
//
//   std::shared_ptr<AppBackup::Canceller> view_canceller =
//       AppBackup::CreateJointCanceller(session_canceller, AppBackup::CreateStandardCanceller());
//
// Thread-safe as the two cancellers are; the source tells the joint canceller on the thread
// that cancels it, and forgets it when it is destroyed.

#include <memory>

#include "plugin/foundation/threads/canceller.h"

namespace AppBackup {

std::shared_ptr<Canceller> CreateJointCanceller(std::weak_ptr<Canceller> source,
                                                std::shared_ptr<Canceller> own);

}  // namespace AppBackup
