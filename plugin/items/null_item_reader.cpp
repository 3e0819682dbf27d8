/*
 * Implements a reader that stands for an empty item and a writer that refuses work. The reader
 * answers listing and lookup calls with empty results and raises a not-found error when asked for
 * specific properties or a blob. The writer's operations raise an error that carries the name of
 * the refused method, except for Close. Neither class keeps state, so calls can come in any order.
 */
#include "plugin/items/null_item_reader.h"

#include "plugin/foundation/errors/error_site.h"
#include "plugin/items/empty_enumerator.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kReaderSite = 0xC81F3E6A2D59B074;
constexpr std::uint64_t kWriterSite = 0x64A0D9B3F27E815C;

// The name is passed as a literal and ends up in the error record, where the tests compare it with
// the method called. Keep the two equal when renaming a method.
#define TARVO_WRITER_SITE(function) TARVO_ERROR_SITE_AT(kWriterSite, function, __LINE__)

}  // namespace

// The caller's vector may hold entries from an earlier item; clearing it keeps them from passing
// for this one's.
void NullItemReader::GetAttributeRanks(std::vector<std::uint32_t>& ranks) const { ranks.clear(); }

void NullItemReader::GetBlobInfos(std::vector<BlockInfo>& infos) const { infos.clear(); }

void NullItemReader::ReadProperties(std::uint32_t rank, PropertyMapHolder&) const {
  ThrowItemPropertiesNotFound(TARVO_ERROR_SITE(kReaderSite), rank);
}

// No return statement follows, so the throwing helper must not return: running off the end of a
// non-void function is undefined behaviour.
std::unique_ptr<InputStream> NullItemReader::ReadBlob(std::uint8_t tag) const {
  ThrowItemBlobNotFound(TARVO_ERROR_SITE(kReaderSite), tag);
}

ItemReaderPtr NullItemReader::FindChild(const ItemUid&) const { return nullptr; }

// Callers get an enumerator that is already at its end, not null, so they can test IsValid without
// a null check.
std::unique_ptr<ItemReaderEnumerator> NullItemReader::GetChildren() const {
  return std::make_unique<Detail::EmptyDataEnumerator<ItemReaderPtr>>();
}

std::uint32_t NullItemReader::GetRank() const { return 0; }

ItemUid NullItemReader::GetUid() const { return {}; }

void InvalidItemWriter::WriteProperties(std::uint32_t, PropertyMapHolder) {
  ThrowOperationNotSupported(TARVO_WRITER_SITE("WriteProperties"));
}

std::unique_ptr<OutputStream> InvalidItemWriter::CreateBlob(const BlobRecord&) {
  ThrowOperationNotSupported(TARVO_WRITER_SITE("CreateBlob"));
}

void InvalidItemWriter::WriteBlob(BlobRecord&) {
  ThrowOperationNotSupported(TARVO_WRITER_SITE("WriteBlob"));
}

std::shared_ptr<PathBuilder> InvalidItemWriter::GetPath() const {
  ThrowOperationNotSupported(TARVO_WRITER_SITE("GetPath"));
}

std::unique_ptr<ItemWriter> InvalidItemWriter::CreateChild(std::uint32_t, const ItemUid&) {
  ThrowOperationNotSupported(TARVO_WRITER_SITE("CreateChild"));
}

void InvalidItemWriter::AddChildReference(const std::u16string&) {
  ThrowOperationNotSupported(TARVO_WRITER_SITE("AddChildReference"));
}

std::unique_ptr<ItemWriter> InvalidItemWriter::CreateReferencedChild(std::uint32_t,
                                                                     const ItemUid&) {
  ThrowOperationNotSupported(TARVO_WRITER_SITE("CreateReferencedChild"));
}

void InvalidItemWriter::RemoveChild(const std::u16string&) {
  ThrowOperationNotSupported(TARVO_WRITER_SITE("RemoveChild"));
}

void InvalidItemWriter::AddChild(ItemRecord&) {
  ThrowOperationNotSupported(TARVO_WRITER_SITE("AddChild"));
}

// Closing succeeds so that code which closes its writer as a matter of course can do so here too.
void InvalidItemWriter::Close() {}

std::unique_ptr<ItemReader> CreateNullItemReader() { return std::make_unique<NullItemReader>(); }

std::unique_ptr<ItemWriter> CreateInvalidItemWriter() {
  return std::make_unique<InvalidItemWriter>();
}

}  // namespace AppBackup
