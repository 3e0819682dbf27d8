// The two archive streams of one appending session over in-memory copies of an archive's files:
// new streams over empty files, else update streams (encrypted ones with their key recovered).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "plugin/archive/block/archive_stream.h"
#include "plugin/archive/crypt/encryption_parameters.h"
#include "plugin/file/model/testing/fake_file.h"

namespace archive_testing {

// An archive's two files between sessions.
struct ArchiveFiles {
  std::string metadata;
  std::string data;
};

// A password protection cheap enough for tests (two key derivation rounds).
inline Crypto::KeyProtectionSettings PasswordProtection() {
  Crypto::KeyProtectionSettings protection;
  protection.algorithm = 3;
  protection.iterations_log2 = 1;
  protection.protectors.push_back({{}, u"secret"});
  return protection;
}

// Recovers an encrypted stream's key with `protection` and hands it to the stream.
inline ArchiveApi::EncryptionSettings RecoverStreamKey(
    ArchiveApi::Stream& stream, const Crypto::KeyProtectionSettings& protection) {
  Crypto::EncryptionParameters information;
  EXPECT_FALSE(stream.GetKeyInformation(information).HasError());
  ArchiveApi::EncryptionSettings settings;
  EXPECT_FALSE(ArchiveApi::RecoverEncryptionSettings(protection, settings, information).HasError());
  EXPECT_FALSE(stream.SetRecoveredKey(settings.key).HasError());
  return settings;
}

struct SessionStreams {
  // `protection` encrypts new files and opens encrypted ones; null: plain files.
  SessionStreams(const ArchiveFiles& files, const Crypto::KeyProtectionSettings* protection) {
    auto metadata_file = std::make_unique<file_testing::FakeFile>(files.metadata);
    auto data_file = std::make_unique<file_testing::FakeFile>(files.data);
    metadata_raw = metadata_file.get();
    data_raw = data_file.get();
    if (files.metadata.empty()) {
      std::unique_ptr<ArchiveApi::NewStream> new_metadata =
          ArchiveApi::CreateNewStream(std::move(metadata_file));
      std::unique_ptr<ArchiveApi::NewStream> new_data =
          ArchiveApi::CreateNewStream(std::move(data_file));
      if (protection != nullptr) {
        EXPECT_FALSE(new_metadata->SetEncryption(*protection).HasError());
        EXPECT_FALSE(new_data->SetEncryption(*protection).HasError());
      }
      metadata = std::move(new_metadata);
      data = std::move(new_data);
    } else {
      metadata = ArchiveApi::OpenUpdateStream(std::move(metadata_file));
      data = ArchiveApi::OpenUpdateStream(std::move(data_file));
      if (protection != nullptr) {
        RecoverStreamKey(*metadata, *protection);
        RecoverStreamKey(*data, *protection);
      }
    }
  }
  // What the session's streams wrote so far.
  ArchiveFiles Contents() const { return {metadata_raw->content(), data_raw->content()}; }

  // The files stay with the streams; these see them until the streams go.
  file_testing::FakeFile* metadata_raw;
  file_testing::FakeFile* data_raw;
  std::unique_ptr<ArchiveApi::Stream> metadata;
  std::unique_ptr<ArchiveApi::Stream> data;
};

}  // namespace archive_testing
