// `CreateCompositeBatchQueryProcessor`: one batch query processor over several, in their given
// order. Each query goes to the first processor that takes it; the results come back in the order
// the queries were added, whichever processor answered them. One caller at a time; processors'
// errors pass unchanged, and a processor that answers fewer queries than it took raises 0x15d000a.
#pragma once

#include <memory>
#include <vector>

#include "plugin/query/generic_query_processor.h"

namespace AppBackup {

// Takes the processors over; `processors` is left empty.
std::unique_ptr<BatchQueryProcessor> CreateCompositeBatchQueryProcessor(
    std::vector<std::unique_ptr<BatchQueryProcessor>>& processors);

}  // namespace AppBackup
