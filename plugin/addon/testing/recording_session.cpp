/*
 * Turns writes into journal lines that tests compare as text. A session hands out a root writer
 * with an empty path, and writers made from it share the same journal, so lines from the whole
 * tree stand in one sequence, in call order. Property maps are kept beside the lines, because a
 * line shows only the size of a byte value and no GUID digits. Session and writers remember
 * whether they were closed, and their destructors note a release if not. Operations that would
 * need stored data throw instead.
 */
#include "plugin/addon/testing/recording_session.h"

#include <cstdio>
#include <variant>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/utf8.h"

namespace AppBackup::testing {
namespace {

constexpr uint64_t kSiteConstant = 0x5B1E0A93C7D2486F;

// Being `[[noreturn]]` lets overrides that return a value consist of this call alone.
[[noreturn]] void NotSupported() {
  throw InitError(TARVO_ERROR_SITE(kSiteConstant), kOperationNotSupportedErrorCode);
}

// Lists uids alone; their data is not kept.
class StoredItemsReader final : public ItemsReader {
 public:
  explicit StoredItemsReader(std::vector<ItemUid> items) : items_(std::move(items)) {}
  // `at` throws `std::out_of_range` past the end, so a caller that skips `IsValid` gets an
  // exception instead of undefined behaviour.
  ItemUid GetUid() const override { return items_.at(at_); }
  std::uint32_t GetRank() const override { return 0; }
  std::unique_ptr<DataReader> CreateDataReader() const override { NotSupported(); }
  bool IsValid() const override { return at_ < items_.size(); }
  void MoveNext() override { ++at_; }
  void Cancel() override {}

 private:
  std::vector<ItemUid> items_;
  std::size_t at_ = 0;
};

class RecordingItemWriter final : public ItemWriter {
 public:
  RecordingItemWriter(std::shared_ptr<WriteJournal> journal, std::string path)
      : journal_(std::move(journal)), path_(std::move(path)) {}
  ~RecordingItemWriter() override {
    if (!closed_) journal_->lines.push_back("release " + Name());
  }

  // The line is built before `properties` is moved into the journal; after the move the map can no
  // longer be read here. The holder must not be null, and an empty map leaves just "props Session
  // @0".
  void WriteProperties(std::uint32_t rank, PropertyMapHolder properties) override {
    std::string line = "props " + Name() + " @" + std::to_string(rank);
    for (const auto& [name, value] : *properties) line += " " + name + "=" + DescribeValue(value);
    journal_->lines.push_back(std::move(line));
    journal_->properties.emplace_back(path_, std::move(properties));
  }
  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord&) override { NotSupported(); }
  std::shared_ptr<PathBuilder> GetPath() const override { NotSupported(); }

  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override {
    const std::string child = Join(ConvertToUtf8(uid.name));
    char type[16];
    // Sixteen bytes are enough: a 32-bit value takes at most ten characters with its "0x", plus
    // the terminator. Type 0 prints as "0", since `#` adds no prefix to zero.
    std::snprintf(type, sizeof type, "%#x", uid.item_type);
    journal_->lines.push_back("create " + child + " rank=" + std::to_string(rank) +
                              " type=" + type + " time=" + std::to_string(uid.backup_time));
    return std::make_unique<RecordingItemWriter>(journal_, child);
  }
  // The target is noted as passed, not joined below this item.
  void AddChildReference(const std::u16string& path) override {
    journal_->lines.push_back("reference " + path_ + " -> " + ConvertToUtf8(path));
  }
  // Noted as a plain "create", so the journal does not tell the two kinds of child apart.
  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t rank,
                                                    const ItemUid& uid) override {
    return CreateChild(rank, uid);
  }
  void RemoveChild(const std::u16string& name) override {
    journal_->lines.push_back("remove " + Join(ConvertToUtf8(name)));
  }
  // Nothing stops a second call: a double close shows up as two lines.
  void Close() override {
    journal_->lines.push_back("close " + Name());
    closed_ = true;
  }

 private:
  std::string Name() const { return path_.empty() ? "root" : path_; }
  // Children of the root get no "root/" prefix: "Session" under the root stays "Session", and
  // "cPanel" under that becomes "Session/cPanel".
  std::string Join(const std::string& name) const {
    return path_.empty() ? name : path_ + "/" + name;
  }

  std::shared_ptr<WriteJournal> journal_;
  std::string path_;
  bool closed_ = false;
};

}  // namespace

std::string WriteJournal::Text() const {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Paths must match exactly, so "Session" leaves out "Session/cPanel". The root's maps are found
// under "", not under "root".
PropertyMap WriteJournal::PropertiesOf(const std::string& path) const {
  PropertyMap merged;
  for (const auto& [item, map] : properties) {
    if (item == path) OverrideProperties(*map, merged);
  }
  return merged;
}

std::string DescribeValue(const PropertyValueType& value) {
  switch (value.index()) {
    case kNumberKind:
      return std::to_string(std::get<std::uint64_t>(value));
    case kU16TextKind:
      return "u\"" + ConvertToUtf8(std::get<std::u16string>(value)) + "\"";
    case kFlagKind:
      return std::get<bool>(value) ? "true" : "false";
    case kBytesKind:
      return "bytes[" + std::to_string(std::get<PropertyBytes>(value).size()) + "]";
    // Backup ids differ from save to save; a fixed word keeps the expected text constant.
    case kGuidKind:
      return "guid";
    // Takes what is left to be a `std::string`; `std::get` throws for another alternative, so a
    // new kind needs its own case.
    default:
      return "\"" + std::get<std::string>(value) + "\"";
  }
}

std::unique_ptr<ItemWriter> CreateRecordingItemWriter(std::shared_ptr<WriteJournal> journal,
                                                      std::string path) {
  return std::make_unique<RecordingItemWriter>(std::move(journal), std::move(path));
}

RecordingSession::~RecordingSession() {
  if (!closed_) journal_->lines.push_back("release session");
}

std::unique_ptr<ItemWriter> RecordingSession::CreateItemWriter(const std::u16string& storage_name,
                                                               const PropertyMapHolder&) {
  // Thrown before the "root" line, so a failed call leaves no trace of its own. The switch stays
  // set, and later calls fail too.
  if (fail_create_item_writer.HasError()) throw fail_create_item_writer;
  journal_->lines.push_back("root " + ConvertToUtf8(storage_name));
  return CreateRecordingItemWriter(journal_, "");
}

void RecordingSession::Close() {
  journal_->lines.push_back("close session");
  closed_ = true;
}

// Does not count as closing: a session cancelled and then destroyed notes "cancel session" and
// "release session".
void RecordingSession::Cancel() { journal_->lines.push_back("cancel session"); }

std::unique_ptr<ItemsReader> RecordingSession::SelectItems(const ItemSelection&) {
  // The reader gets its own copy of the list, so each call starts at the first item and later
  // changes to `stored` do not reach it.
  return std::make_unique<StoredItemsReader>(stored);
}
ChainMap RecordingSession::GetDeletableVersions(const std::set<std::uint64_t>&) { NotSupported(); }
void RecordingSession::DeleteItems(const std::set<std::uint64_t>&) { NotSupported(); }
bool RecordingSession::CheckItems(const std::set<std::uint64_t>&, ItemCheckControl&) {
  NotSupported();
}
bool RecordingSession::Check(ItemCheckControl&) { NotSupported(); }
bool RecordingSession::ReplicateItems(const ChainMap&, ItemStorageWriter&, ItemCheckControl&) {
  NotSupported();
}
void RecordingSession::SetWriteSpeed(std::uint32_t) { NotSupported(); }
void RecordingSession::SetWriteSpeedPercent(std::uint32_t) { NotSupported(); }
Concurrency::DataProcessing::Environment* RecordingSession::GetPipeline() { NotSupported(); }
std::shared_ptr<ItemStorageInfo> RecordingSession::GetSingleStorageInfo() { NotSupported(); }

}  // namespace AppBackup::testing
