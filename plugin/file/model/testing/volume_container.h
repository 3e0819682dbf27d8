// `file_testing::VolumeContainer`: a fake container split into volumes, for tests of readers that
// walk one. Its bytes are a `FakeFile` (so short reads and failures can be scripted as there); a
// table says where each volume lies and whether it is there. From the table it answers "GVIN" (by
// offset, else by number; no such volume: 0x40002) and "PRLD" (a region touching a missing volume:
// 0x40011), and a read touching a missing volume fails with 0x40011. It records the volume
// queries and preloads it receives, and fails a chosen one on cue. Other requests are not
// supported. One thread at a time.
//
//   VolumeContainer container(bytes, {{0, 0, 100}, {1, 100, 150, false}, {2, 250, 60}});
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "plugin/file/model/testing/fake_file.h"
#include "plugin/file/model/volume_requests.h"

namespace file_testing {

struct Volume {
  int32_t number;
  uint64_t start;
  uint64_t size;
  bool present = true;
};

class VolumeContainer : public FakeFile {
 public:
  VolumeContainer(std::string content, std::vector<Volume> volumes)
      : FakeFile(std::move(content)), volumes_(std::move(volumes)) {}

  void Read(void* buffer, uint32_t size, uint32_t* done) override;
  void IOCTL(void* request) override;

  // The `call`-th "GVIN" (counting from 1) answers `code`.
  void FailVolumeQuery(uint32_t call, uint32_t code) { query_failure_ = {call, code}; }
  // The `call`-th "PRLD" answers `code`.
  void FailPreload(uint32_t call, uint32_t code) { preload_failure_ = {call, code}; }

  // The "GVIN" requests as received, and the "PRLD" regions.
  std::vector<VolumeInfoRequest> volume_queries;
  std::vector<PreloadRegionRequest> preloads;

 private:
  const Volume* FindByOffset(uint64_t offset) const;
  const Volume* FindByNumber(int32_t number) const;
  bool TouchesMissingVolume(uint64_t offset, uint64_t length) const;

  // Puts `failure`'s code into the slot when the `count`-th call is its call.
  bool FailOnCue(const std::pair<uint32_t, uint32_t>& failure, size_t count);

  std::vector<Volume> volumes_;
  std::pair<uint32_t, uint32_t> query_failure_{0, 0};
  std::pair<uint32_t, uint32_t> preload_failure_{0, 0};
};

}  // namespace file_testing
