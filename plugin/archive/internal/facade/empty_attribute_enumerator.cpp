/*
 * Refuses the data operations of an enumerator that has no attributes, and makes such an
 * enumerator behind the general interface.
 */
#include "plugin/archive/internal/facade/empty_attribute_enumerator.h"

namespace ArchiveApi {

// RefuseReadOnly has to leave by throwing: these bodies return no value, so coming back from it
// would be undefined behaviour.
uint32_t EmptyAttributeEnumerator::GetId() { RefuseReadOnly("GetId"); }
uint32_t EmptyAttributeEnumerator::GetKind() { RefuseReadOnly("GetKind"); }
uint64_t EmptyAttributeEnumerator::Size() { RefuseReadOnly("Size"); }
uint32_t EmptyAttributeEnumerator::Read(void*, uint32_t) { RefuseReadOnly("Read"); }
uint64_t EmptyAttributeEnumerator::Skip(uint64_t) { RefuseReadOnly("Skip"); }
uint64_t EmptyAttributeEnumerator::SetStreamToKeyPoint(uint64_t) {
  RefuseReadOnly("SetStreamToKeyPoint");
}
uint32_t EmptyAttributeEnumerator::Check(uint64_t, const void*, uint32_t) {
  RefuseReadOnly("Check");
}
uint32_t EmptyAttributeEnumerator::GetCheckDataSize(uint64_t) {
  RefuseReadOnly("GetCheckDataSize");
}

std::unique_ptr<AttributeEnumerator> MakeEmptyAttributeEnumerator() {
  return std::make_unique<EmptyAttributeEnumerator>();
}

}  // namespace ArchiveApi
