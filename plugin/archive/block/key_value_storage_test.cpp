/*
 * Checks the digest-keyed storage through its public calls, with a fake file standing in for the
 * archive. The pending size serves as the probe throughout: it tells whether a value came in
 * through `AddValue` and still awaits a `Save`, or arrived by loading or copying. The exact bytes
 * of a saved file are pinned too, since a reader depends on them.
 */
#include "plugin/archive/block/key_value_storage.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace ArchiveApi {
namespace {

KeyTypes::Value Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(KeyValueStorage, EqualValuesAreStoredOnce) {
  SerializableOptimizedKeyValueStorage storage;
  const KeyTypes::Key key = storage.AddValue(Bytes("ab"));
  EXPECT_EQ(storage.AddValue(Bytes("ab")), key);
  // The repeated add contributes nothing, so the two bytes of "ab" count once; the serialized size
  // adds a fixed 8.
  EXPECT_EQ(storage.GetPendingSize(), 2u);
  EXPECT_EQ(storage.GetSerializedSize(), 10u);
  KeyTypes::Value value;
  ASSERT_TRUE(storage.GetValue(key, value));
  EXPECT_EQ(value, Bytes("ab"));
  // An occupied key refuses the new value, and the old one stays readable.
  EXPECT_FALSE(storage.PutValue(key, Bytes("other")));
  ASSERT_TRUE(storage.GetValue(key, value));
  EXPECT_EQ(value, Bytes("ab"));
  KeyTypes::Key unknown{};
  EXPECT_FALSE(storage.GetValue(unknown, value));
  // A miss leaves the caller's value as the previous hit wrote it.
  EXPECT_EQ(value, Bytes("ab"));
}

TEST(KeyValueStorage, SavesPendingValuesAndLoadsThemBack) {
  SerializableOptimizedKeyValueStorage storage;
  const KeyTypes::Key ab = storage.AddValue(Bytes("ab"));
  // An empty value is a real entry: it has its own key and is saved as a bare zero length.
  const KeyTypes::Key empty = storage.AddValue({});
  file_testing::FakeFile file;
  storage.Save(file);
  // The literal is split because a hex escape would otherwise swallow "ab" as further hex digits.
  // The explicit 6 is needed as the text contains zero bytes.
  EXPECT_EQ(file.content(), std::string("\x02\x00"
                                        "ab\x00\x00",
                                        6));
  storage.Save(file);  // nothing pending any more
  EXPECT_EQ(file.content().size(), 6u);
  EXPECT_EQ(storage.GetPendingSize(), 0u);

  // Saving left the position at the end; loading has to start from the first entry.
  file.Seek(0);
  SerializableOptimizedKeyValueStorage loaded;
  loaded.Load(file);
  KeyTypes::Value value;
  EXPECT_TRUE(loaded.GetValue(ab, value));
  EXPECT_TRUE(loaded.GetValue(empty, value));
  // Loaded values are already in the file, so they must not count as pending.
  EXPECT_EQ(loaded.GetPendingSize(), 0u);
}

TEST(KeyValueStorage, TruncatedEntryEndsLoading) {
  // One whole entry, "x" with length 1, then a single byte of the next length. `Load` ends there
  // without an error and keeps the whole entry.
  file_testing::FakeFile file(std::string("\x01\x00x\x05", 4));
  SerializableOptimizedKeyValueStorage storage;
  storage.Load(file);
  KeyTypes::Value value;
  EXPECT_TRUE(storage.GetValue(DigestKey(Bytes("x")), value));
}

TEST(KeyValueStorage, FileErrorsAreThrownAndKeepThePending) {
  SerializableOptimizedKeyValueStorage storage;
  storage.AddValue(Bytes("abc"));
  file_testing::FakeFile full;
  full.WriteNothingFrom(2);
  EXPECT_EQ(error_testing::ThrownCode([&] { storage.Save(full); }), kFileDiskFull);
  // The failed `Save` threw before clearing, so all three bytes of "abc" still count.
  EXPECT_EQ(storage.GetPendingSize(), 3u);
  file_testing::FakeFile failing(std::string("\x01\x00x", 3));
  failing.FailRead(1, kFileReadError);
  // Unlike a short read, which ends loading quietly, a read error reaches the caller.
  EXPECT_EQ(error_testing::ThrownCode([&] { storage.Load(failing); }), kFileReadError);
}

TEST(KeyValueStorage, ValueBeyondItsLengthFieldIsRefused) {
  SerializableOptimizedKeyValueStorage storage;
  // 65535 is the largest length a u16 holds; one byte more is refused.
  EXPECT_NO_THROW(storage.AddValue(KeyTypes::Value(65535, 'a')));
  const Common::Error error =
      error_testing::ExpectThrown([&] { storage.AddValue(KeyTypes::Value(65536, 'a')); });
  EXPECT_EQ(error.GetCode(), kBlockTooBigError);
  // The length is checked before anything is stored, so the refused value leaves no trace in the
  // count.
  EXPECT_EQ(storage.GetPendingSize(), 65535u);
}

TEST(KeyValueStorage, CopyKeepsTheTargetsValues) {
  SerializableOptimizedKeyValueStorage source;
  const KeyTypes::Key key = source.AddValue(Bytes("one"));
  source.AddValue(Bytes("two"));
  SerializableOptimizedKeyValueStorage target;
  // `PutValue` takes the key as given, without digesting the value, which lets the test plant a
  // different value under the key of "one".
  target.PutValue(key, Bytes("kept"));
  source.CopyTo(target);
  KeyTypes::Value value;
  ASSERT_TRUE(target.GetValue(key, value));
  EXPECT_EQ(value, Bytes("kept"));
  EXPECT_TRUE(target.GetValue(DigestKey(Bytes("two")), value));
  // Both entries came in through `PutValue`, so the target has nothing to save.
  EXPECT_EQ(target.GetPendingSize(), 0u);
}

}  // namespace
}  // namespace ArchiveApi
