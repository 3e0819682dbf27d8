/*
 * Implements storages that keep blob contents in memory and turn the calls made on them into log
 * lines. A storage opens a root item writer, which makes child writers and blob streams; they all
 * share one log and one blob map. Methods that change a blob note their line first, so a hook that
 * throws leaves the contents as they were. The log has a lock of its own, the blob map has none.
 */
#include "plugin/bridge/testing/recording_storages.h"

#include <utility>

#include "plugin/bridge/composed_storage_writer_factory.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/streams/random_access_output_stream.h"

namespace AppBackup::testing {
namespace {

constexpr std::uint64_t kSiteConstant = 0x7A15C3E98D240B6F;
constexpr std::uint32_t kInjectedFailureCode = 0x15d0130;

using BlobMap = std::map<std::string, std::string>;

std::string Bytes(const Buffer& data) {
  const auto* begin = static_cast<const char*>(data.GetData());
  return begin == nullptr ? std::string() : std::string(begin, data.GetDataSize());
}

// Holds no bytes itself: writes go straight into the shared map under `name_`, so contents can be
// checked before Close, which only logs.
class RecordingBlobStream final : public RandomAccessOutputStream {
 public:
  RecordingBlobStream(std::shared_ptr<CallLog> log, std::string name,
                      std::shared_ptr<BlobMap> blobs)
      : log_(std::move(log)), name_(std::move(name)), blobs_(std::move(blobs)) {}

  void Write(std::unique_ptr<Buffer> data) override {
    const std::string bytes = Bytes(*data);
    log_->Note("Write " + name_ + " " + bytes);
    Put(position_, bytes);
    position_ += bytes.size();
  }
  void Close() override { log_->Note("CloseBlob " + name_); }
  // Leaves `position_` alone. After Write of "abc", a PWrite of "X" at 1 gives "aXc", and the next
  // Write still lands at 3.
  void PWrite(std::uint64_t position, std::unique_ptr<Buffer> data) override {
    const std::string bytes = Bytes(*data);
    log_->Note("PWrite " + name_ + " @" + std::to_string(position) + " " + bytes);
    Put(position, bytes);
  }
  // A size above the current one grows the blob with zero bytes; the write position does not
  // follow in either case.
  void Truncate(std::uint64_t size) override {
    log_->Note("Truncate " + name_ + " " + std::to_string(size));
    (*blobs_)[name_].resize(size);
  }
  std::uint64_t GetPosition() override { return position_; }
  void SetPosition(std::uint64_t position) override {
    log_->Note("SetPosition " + name_ + " " + std::to_string(position));
    position_ = position;
  }

 private:
  void Put(std::uint64_t position, const std::string& bytes) {
    std::string& blob = (*blobs_)[name_];
    // Growing first is required, since `replace` throws when the position lies past the end.
    // Writing "ab" at 5 into "abc" resizes it to 7: bytes 3 and 4 become zero, 5 and 6 take "ab".
    if (blob.size() < position + bytes.size()) blob.resize(position + bytes.size());
    blob.replace(position, bytes.size(), bytes);
  }

  std::shared_ptr<CallLog> log_;
  std::string name_;
  std::shared_ptr<BlobMap> blobs_;
  std::uint64_t position_ = 0;
};

class RecordingItemWriter final : public ItemWriter {
 public:
  RecordingItemWriter(std::shared_ptr<CallLog> log, std::u16string path,
                      std::shared_ptr<BlobMap> blobs)
      : log_(std::move(log)), path_(std::move(path)), blobs_(std::move(blobs)) {}

  void WriteProperties(std::uint32_t rank, PropertyMapHolder properties) override {
    std::string line = "WriteProperties " + Path() + " rank " + std::to_string(rank);
    if (properties != nullptr) {
      for (const auto& [name, value] : *properties) {
        line += " " + name;
        // Only unsigned 64-bit values are printed; a property of another type shows its name
        // alone. A "size" of 2 written to /a at rank 0 gives "WriteProperties /a rank 0 size=2".
        if (const auto* number = std::get_if<std::uint64_t>(&value)) {
          line += "=" + std::to_string(*number);
        }
      }
    }
    log_->Note(line);
  }
  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord& blob) override {
    const std::string name = BlobName(blob.identity.tag);
    // The line uses the blob's map key, as in "CreateBlob /a#2". The clear that follows also makes
    // the entry, so a blob that is never written still appears in the map, and one created again
    // starts empty.
    log_->Note("CreateBlob " + name);
    (*blobs_)[name].clear();
    return std::make_unique<RecordingBlobStream>(log_, name, blobs_);
  }
  void WriteBlob(BlobRecord& blob) override {
    const std::string name = BlobName(blob.identity.tag);
    // A record without data is stored as an empty blob, replacing earlier contents under that key.
    const std::string bytes = blob.data == nullptr ? std::string() : Bytes(*blob.data);
    log_->Note("WriteBlob " + name + " " + bytes);
    (*blobs_)[name] = bytes;
  }
  std::shared_ptr<PathBuilder> GetPath() const override { return nullptr; }
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override {
    return Child("CreateChild", rank, uid);
  }
  void AddChildReference(const std::u16string& path) override {
    log_->Note("AddChildReference " + Path() + " " + Narrow(path));
  }
  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t rank,
                                                    const ItemUid& uid) override {
    return Child("CreateReferencedChild", rank, uid);
  }
  void RemoveChild(const std::u16string& name) override {
    log_->Note("RemoveChild " + Path() + " " + Narrow(name));
  }
  // The whole item becomes a single line, such as "AddChild /a/b rank 0 blob 2 xyz". The blob's
  // bytes appear only there; the blob map is not touched.
  void AddChild(ItemRecord& item) override {
    std::string line =
        "AddChild " + ChildPath(item.uid.name) + " rank " + std::to_string(item.rank);
    if (item.blob.HasValue()) {
      const BlobRecord& blob = item.blob.Get();
      line += " blob " + std::to_string(blob.identity.tag) + " " +
              (blob.data == nullptr ? std::string() : Bytes(*blob.data));
    }
    log_->Note(line);
  }
  void Close() override { log_->Note("Close " + Path()); }

 private:
  std::string Path() const { return Narrow(path_); }
  std::string ChildPath(const std::u16string& name) const { return Narrow(path_ + u"/" + name); }
  // `to_string` widens the tag to an integer, so tag 2 gives "/a#2" and not the character with
  // code 2.
  std::string BlobName(std::uint8_t tag) const { return Path() + "#" + std::to_string(tag); }
  std::unique_ptr<ItemWriter> Child(const std::string& operation, std::uint32_t rank,
                                    const ItemUid& uid) {
    // Noted before the child exists, so a throwing hook makes the creation itself fail. Type and
    // backup time of `uid` are left out of the line.
    log_->Note(operation + " " + ChildPath(uid.name) + " rank " + std::to_string(rank));
    return std::make_unique<RecordingItemWriter>(log_, path_ + u"/" + uid.name, blobs_);
  }

  std::shared_ptr<CallLog> log_;
  std::u16string path_;
  std::shared_ptr<BlobMap> blobs_;
};

}  // namespace

void CallLog::Note(const std::string& line) {
  std::function<void(const std::string&)> hook;
  {
    // The hook is copied under the lock but runs outside it. It may therefore block its thread
    // while others go on logging, and may call the log's own methods without deadlocking on the
    // non-recursive mutex. Lines land in the order in which hooks return, not in which calls
    // began.
    std::lock_guard guard(mutex_);
    hook = hook_;
  }
  if (hook) hook(line);
  std::lock_guard guard(mutex_);
  lines_.push_back(line);
}

std::vector<std::string> CallLog::Lines() const {
  std::lock_guard guard(mutex_);
  return lines_;
}

std::vector<std::string> CallLog::LinesStartingWith(const std::string& prefix) const {
  std::vector<std::string> found;
  // Works on the copy that Lines returns, so the lock is not held during the search.
  for (const std::string& line : Lines()) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

void CallLog::Clear() {
  // The hook stays installed; only the lines go.
  std::lock_guard guard(mutex_);
  lines_.clear();
}

void CallLog::SetHook(std::function<void(const std::string&)> hook) {
  std::lock_guard guard(mutex_);
  // There is one hook at a time: a new one replaces the last, and an empty function removes it. A
  // call that has already copied the old hook still runs it.
  hook_ = std::move(hook);
}

// Takes the place of any hook set before and keeps failing matching calls until it is replaced.
// The match is on plain text: "Close" also hits "CloseBlob /a#2", and "Close /a" also hits "Close
// /a/b".
void CallLog::FailOn(const std::string& prefix) {
  SetHook([prefix](const std::string& line) {
    if (line.rfind(prefix, 0) == 0) {
      throw InitErrorWithAnsiMessage(TARVO_ERROR_SITE(kSiteConstant), kInjectedFailureCode,
                                     "injected failure");
    }
  });
}

std::unique_ptr<ItemWriter> CreateRecordingItemWriter(std::shared_ptr<CallLog> log,
                                                      std::u16string path,
                                                      std::shared_ptr<BlobMap> blobs) {
  return std::make_unique<RecordingItemWriter>(std::move(log), std::move(path), std::move(blobs));
}

std::unique_ptr<ItemWriter> RecordingStorageWriter::OpenRoot(PropertyMapHolder,
                                                             std::shared_ptr<LinkResolver>) {
  log_->Note("OpenRoot " + Narrow(name_));
  // Opening the same storage again gives a writer with the same path, so both write to the same
  // blob keys.
  return CreateRecordingItemWriter(log_, u"/" + name_, blobs_);
}

void RecordingStorageWriter::SetWriteSpeed(std::uint32_t limit) {
  log_->Note("SetWriteSpeed " + Narrow(name_) + " " + std::to_string(limit));
}

void RecordingStorageWriter::SetWriteSpeedPercent(std::uint32_t percent) {
  log_->Note("SetWriteSpeedPercent " + Narrow(name_) + " " + std::to_string(percent));
}

void RecordingStorageWriter::RemoveItems(const ChainMap&, std::shared_ptr<PropertyNameEncoder>) {
  log_->Note("RemoveItems " + Narrow(name_));
}

void RecordingStorages::Add(const std::u16string& name, StorageProperties properties) {
  // The writer takes the log and blob map that are set at this moment; replacing those public
  // members later does not reach storages already added. Adding a name twice replaces its writer
  // and properties.
  writers_[name] = std::make_shared<RecordingStorageWriter>(name, log, blobs);
  properties_[name] = properties;
}

std::unique_ptr<StorageWriterFactory> RecordingStorages::MakeFactory(
    std::shared_ptr<LinkResolver> resolver) const {
  return CreateComposedStorageWriterFactory(writers_, properties_, std::move(resolver));
}

}  // namespace AppBackup::testing
