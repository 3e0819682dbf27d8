// The ways into the encrypted random-access streams (rio_stream.h): each factory opens one
// `RIOStream` over a container, in one of its three modes, and hands it back as a plain file
// object that the caller owns. Each throws `Common::Error`: the stream's own errors, and 0x2070002
// with the container's error as cause when the container's size cannot be had.
//
// The writing factories refuse, with 0x4001f, to write blocks that would not be encrypted: an
// empty password, or algorithm 0 (a password key, which encrypts nothing). Blocks written so
// long ago still read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/file/model/file_object.h"

namespace Backup::Streams::Crypto {

// New blocks written into `target` from its current position, each with a key of its own for
// `algorithm` (an id of KeyProtectionSettings: 1 to 3 for AES-128 to AES-256) under `password`.
std::unique_ptr<o_file> CreateEncryptingRIOFile(std::shared_ptr<o_file> target,
                                                const std::u16string& password, int32_t algorithm);

// The chain of blocks ending at `end` in `container` (its size when negative), read and appended
// to. `version`, when given, receives the chain's trailer version.
std::unique_ptr<rio_file> CreateCryptingRIOFile(std::shared_ptr<rio_file> container,
                                                const std::u16string& password, int32_t algorithm,
                                                int64_t end = -1, uint32_t* version = nullptr);

// The chain of blocks ending at `end` in `container` (its size when negative), read only; the key
// information of every block is `information` when given, else each block's own.
std::unique_ptr<ri_file> CreateDecryptingRIFile(std::shared_ptr<ri_file> container,
                                                const std::u16string& password,
                                                const std::vector<uint8_t>* information = nullptr,
                                                int64_t end = -1, uint32_t* version = nullptr);

}  // namespace Backup::Streams::Crypto
