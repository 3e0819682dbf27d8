#include "plugin/bridge/composed_storage_writer_factory.h"

#include <optional>
#include <utility>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x61D8A4F3B72E095C;
#define COMPOSED_FACTORY_SITE(function, line) TARVO_ERROR_SITE_AT(kSiteConstant, function, line)

// The words of the first record of `chain` from `record` on that `matches`, when one has words.
template <class Matches>
std::optional<std::u16string> FirstWords(const ErrorRecord* record, Matches matches) {
  for (; record != nullptr; record = record->cause) {
    if (!matches(record->code)) continue;
    std::u16string text;
    record->operations->GetRecordText(text, record);
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

// Why the store would not open, for the first line. Damage to a database is what the user must
// act on, and its words name the entry. Else the cause's words, and the words of the file beneath
// them where these add to them: SQLite says only that a database would not open, its file why.
std::u16string WhyNotOpened(const Common::Error& error, const Common::Error& cause) {
  const ErrorRecord* head = cause.GetRecord();
  if (auto damage = FirstWords(head, [](std::uint32_t code) { return code == kFileCorrupted; })) {
    return *damage;
  }
  std::u16string text = GetCauseText(error);
  if (text.empty() || head == nullptr) return text;
  const auto file = FirstWords(head->cause, [](std::uint32_t code) {
    return (code & 0xFFFF0000u) == (kFileReadError & 0xFFFF0000u);
  });
  if (file.has_value() && text.find(*file) == std::u16string::npos) text += u" " + *file;
  return text;
}

[[noreturn]] void ThrowOpenFailed(const Common::LineTag& site, const std::u16string& name,
                                  const Common::Error& cause) {
  const std::u16string text = FormatWithArgument(GetMessageText(kMsgDataStoreOpenFailed), name);
  Common::Error error = InitErrorWithMessage(site, kDataStoreOpenFailedErrorCode, text.c_str());
  SetErrorCause(error, cause);
  // A host may show the first line alone: why the store would not open belongs in it, unless it
  // is an internal check, whose words tell the host nothing.
  const std::u16string cause_text = WhyNotOpened(error, cause);
  if (cause_text.empty() || cause.GetCode() == kExpressionErrorCode) throw error;
  throw AppendToErrorText(error, u" " + cause_text);
}

template <class Table>
const typename Table::mapped_type& FindStorage(const Table& table, const std::u16string& name,
                                               const Common::LineTag& site) {
  const auto it = table.find(name);
  if (it == table.end()) ThrowExpressionError(site, "it != container.end()");
  return it->second;
}

class ComposedStorageWriterFactory final : public StorageWriterFactory {
 public:
  ComposedStorageWriterFactory(std::map<std::u16string, std::shared_ptr<ItemStorageWriter>> writers,
                               std::map<std::u16string, StorageProperties> properties,
                               std::shared_ptr<LinkResolver> resolver)
      : writers_(std::move(writers)),
        properties_(std::move(properties)),
        resolver_(std::move(resolver)) {}

  std::unique_ptr<ItemWriter> CreateStorageWriter(const std::u16string& storage_name,
                                                  PropertyMapHolder root_properties) override {
    try {
      const auto& writer =
          FindStorage(writers_, storage_name, COMPOSED_FACTORY_SITE("CreateStorageWriter", 31));
      return writer->OpenRoot(std::move(root_properties), resolver_);
    } catch (const Common::Error& error) {
      ThrowOpenFailed(COMPOSED_FACTORY_SITE("CreateStorageWriter", 35), storage_name, error);
    }
  }

  StorageProperties GetStorageProperties(const std::u16string& storage_name) override {
    try {
      return FindStorage(properties_, storage_name,
                         COMPOSED_FACTORY_SITE("GetStorageProperties", 43));
    } catch (const Common::Error& error) {
      ThrowOpenFailed(COMPOSED_FACTORY_SITE("GetStorageProperties", 47), storage_name, error);
    }
  }

  void SetWriteSpeed(std::uint32_t value) override {
    for (const auto& [name, writer] : writers_) writer->SetWriteSpeed(value);
  }

  void SetWriteSpeedPercent(std::uint32_t value) override {
    for (const auto& [name, writer] : writers_) writer->SetWriteSpeedPercent(value);
  }

 private:
  const std::map<std::u16string, std::shared_ptr<ItemStorageWriter>> writers_;
  const std::map<std::u16string, StorageProperties> properties_;
  const std::shared_ptr<LinkResolver> resolver_;
};

}  // namespace

std::unique_ptr<StorageWriterFactory> CreateComposedStorageWriterFactory(
    const std::map<std::u16string, std::shared_ptr<ItemStorageWriter>>& writers,
    const std::map<std::u16string, StorageProperties>& properties,
    std::shared_ptr<LinkResolver> resolver) {
  return std::make_unique<ComposedStorageWriterFactory>(writers, properties, std::move(resolver));
}

std::unique_ptr<StorageWriterFactory> CreateEmptyStorageWriterFactory(
    std::shared_ptr<LinkResolver> resolver) {
  return std::make_unique<ComposedStorageWriterFactory>(
      std::map<std::u16string, std::shared_ptr<ItemStorageWriter>>{},
      std::map<std::u16string, StorageProperties>{}, std::move(resolver));
}

}  // namespace AppBackup
