// An item writer that keeps nothing, for benchmarks that measure what feeds it: its children are
// null writers too, and a blob's bytes go nowhere. What it is handed is kept from the optimiser.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/items/item_writer.h"
#include "plugin/streams/random_access_output_stream.h"

namespace bench {

class NullStream final : public AppBackup::RandomAccessOutputStream {
 public:
  void Write(std::unique_ptr<AppBackup::Buffer> data) override {
    benchmark::DoNotOptimize(data.get());
  }
  void Close() override {}
  void PWrite(std::uint64_t, std::unique_ptr<AppBackup::Buffer>) override {}
  void Truncate(std::uint64_t) override {}
  std::uint64_t GetPosition() override { return 0; }
  void SetPosition(std::uint64_t) override {}
};

class NullItemWriter final : public AppBackup::ItemWriter {
 public:
  void WriteProperties(std::uint32_t, AppBackup::PropertyMapHolder properties) override {
    benchmark::DoNotOptimize(properties.get());
  }
  std::unique_ptr<AppBackup::OutputStream> CreateBlob(const AppBackup::BlobRecord&) override {
    return std::make_unique<NullStream>();
  }
  std::shared_ptr<AppBackup::PathBuilder> GetPath() const override { return nullptr; }
  std::unique_ptr<AppBackup::ItemWriter> CreateChild(std::uint32_t,
                                                     const AppBackup::ItemUid& uid) override {
    benchmark::DoNotOptimize(uid.name.data());
    return std::make_unique<NullItemWriter>();
  }
  void AddChildReference(const std::u16string&) override {}
  std::unique_ptr<AppBackup::ItemWriter> CreateReferencedChild(std::uint32_t,
                                                               const AppBackup::ItemUid&) override {
    return std::make_unique<NullItemWriter>();
  }
  void RemoveChild(const std::u16string&) override {}
  void Close() override {}
};

}  // namespace bench
