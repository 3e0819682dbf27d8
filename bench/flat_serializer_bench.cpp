// Flat records against hand-written code, and the property name encoder under contention.
//
// A version 3 property map of 20 mixed properties is written and read through FlatSerializer /
// FlatDeserializer and through a hand-written memcpy writer and reader of the same bytes (the
// bytes are checked equal before measuring). Target: the flat classes reach at least half the
// hand-written throughput. Encode with 1 to 8 threads runs next to a std::mutex-guarded map.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/serialize/property_records.h"

namespace {

using AppBackup::PropertyBytes;
using AppBackup::PropertyMap;
using AppBackup::PropertyValueType;

// Cycles through the five value kinds, four entries of each. Names, texts and blobs stay short
// because HandWriter stores every length in a single byte.
PropertyMap MixedMap() {
  PropertyMap map;
  for (int i = 0; i < 20; ++i) {
    const std::string key = "Property" + std::to_string(i);
    switch (i % 5) {
      case 0:
        // These values exceed 32 bits; entry 5, for example, holds 1234567890123 * 6 =
        // 7407407340738.
        map[key] = std::uint64_t{1234567890123ull} * (i + 1);
        break;
      case 1:
        // Entries 1, 6, 11 and 16 land here, so the flags alternate false, true, false, true.
        map[key] = i % 2 == 0;
        break;
      case 2:
        map[key] = std::string("/home/account") + std::to_string(i) + "/public_html";
        break;
      case 3: {
        Common::Guid guid;
        guid.data1 = static_cast<std::uint32_t>(i);
        map[key] = guid;
        break;
      }
      default:
        // Entries 4, 9, 14 and 19 give blobs of 44, 49, 54 and 59 bytes.
        map[key] = PropertyBytes(40 + i, static_cast<unsigned char>(i));
    }
  }
  return map;
}

// The serializer is built anew on every call, so its setup is part of what BM_FlatWrite times.
std::vector<std::uint8_t> WriteFlat(const PropertyMap& map) {
  FlatSerializer writer(3, 1, kFlatUtf8Strings);
  writer.Reset();
  WritePropertyMap(writer, map);
  return writer.TakeResult();
}

// The same bytes, written by hand for exactly this kind of map (short keys and values).
class HandWriter {
 public:
  // Counts and lengths are cast to one byte, so the map, its keys, texts and blobs must stay
  // small; MixedMap has 20 entries, keys of at most 10 characters and values of at most 59 bytes.
  // The buffer keeps its capacity between calls, but the return copies it, and that copy is timed
  // too.
  std::vector<std::uint8_t> Write(const PropertyMap& map) {
    // Nine bytes of header, the entry count last; HandRead relies on this when it takes the count
    // from index 8 and starts at offset 9.
    out_.assign({0xA5, 0x76, 0xFE, 0xA8, 3, 1, 1, 0xA3, static_cast<std::uint8_t>(map.size())});
    for (const auto& [key, value] : map) {
      Put({0x00, 0x81, 0x02, 0x01, 0xAA, static_cast<std::uint8_t>(key.size())});
      Put(key.data(), key.size());
      Put({0x00, 0x81, 0x02, 0x01, 0x81});
      // The first byte put in each case is the kind that HandRead switches on; two more bytes
      // follow before the payload.
      switch (value.index()) {
        case AppBackup::kNumberKind: {
          const std::uint64_t number = std::get<std::uint64_t>(value);
          Put({0x02, 0x02, 0x83});
          // Copied in the host's byte order, and HandRead copies it back the same way.
          Put(&number, 8);
          break;
        }
        case AppBackup::kFlagKind:
          Put({0x01, 0x02, 0x89, static_cast<std::uint8_t>(std::get<bool>(value))});
          break;
        case AppBackup::kTextKind: {
          const std::string& text = std::get<std::string>(value);
          Put({0x05, 0x02, 0xAA, static_cast<std::uint8_t>(text.size())});
          Put(text.data(), text.size());
          break;
        }
        case AppBackup::kGuidKind:
          Put({0x06, 0x02, 0xA7, 16});
          // The structure is copied raw, so Guid must be exactly 16 bytes in the order the flat
          // format expects.
          Put(&std::get<Common::Guid>(value), 16);
          break;
        default: {
          const PropertyBytes& bytes = std::get<PropertyBytes>(value);
          Put({0x04, 0x02, 0xA7, static_cast<std::uint8_t>(bytes.size())});
          Put(bytes.data(), bytes.size());
        }
      }
    }
    return out_;
  }

 private:
  void Put(std::initializer_list<std::uint8_t> bytes) { out_.insert(out_.end(), bytes); }
  void Put(const void* data, std::size_t size) {
    // The old size is kept as an offset because resize may move the storage; a pointer taken
    // before it could dangle.
    const std::size_t at = out_.size();
    out_.resize(at + size);
    std::memcpy(out_.data() + at, data, size);
  }
  std::vector<std::uint8_t> out_;
};

// Reads what HandWriter writes.
PropertyMap HandRead(const std::vector<std::uint8_t>& bytes) {
  PropertyMap map;
  const std::uint8_t* p = bytes.data() + 9;
  const std::size_t count = bytes[8];
  for (std::size_t i = 0; i < count; ++i) {
    // Steps over the five fixed bytes to the key length. For "Property0" that byte is 9, and the
    // step after the key is 1 + 9 + 5 = 15 bytes, which lands on the kind.
    p += 5;
    std::string key(reinterpret_cast<const char*>(p + 1), *p);
    p += 1 + *p + 5;
    const std::uint8_t kind = *p;
    // Now at the payload: the raw value for numbers and flags, a length byte for the other kinds.
    p += 3;
    PropertyValueType value;
    switch (kind) {
      case 2: {
        std::uint64_t number;
        std::memcpy(&number, p, 8);
        value = number;
        p += 8;
        break;
      }
      case 1:
        value = *p++ != 0;
        break;
      case 5:
        value = std::string(reinterpret_cast<const char*>(p + 1), *p);
        p += 1 + *p;
        break;
      case 6: {
        Common::Guid guid;
        std::memcpy(&guid, p + 1, 16);
        value = guid;
        // One length byte plus the 16 bytes of the Guid.
        p += 17;
        break;
      }
      default:
        value = PropertyBytes(p + 1, p + 1 + *p);
        p += 1 + *p;
    }
    // The entries were written in the map's iteration order, so the end is the fitting hint for
    // each insert.
    map.insert_or_assign(map.end(), std::move(key), std::move(value));
  }
  return map;
}

void BM_FlatWrite(benchmark::State& state) {
  const PropertyMap map = MixedMap();
  // Sized once outside the timed loop; throughput counts serialized bytes, the same figure
  // BM_HandWrite uses.
  const std::size_t size = WriteFlat(map).size();
  for (auto _ : state) benchmark::DoNotOptimize(WriteFlat(map));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_FlatWrite);

void BM_HandWrite(benchmark::State& state) {
  const PropertyMap map = MixedMap();
  HandWriter writer;
  // A mismatch throws before any timing, since a ratio between writers of different bytes would
  // mean nothing.
  if (writer.Write(map) != WriteFlat(map)) throw std::logic_error("the writers disagree");
  const std::size_t size = WriteFlat(map).size();
  for (auto _ : state) benchmark::DoNotOptimize(writer.Write(map));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_HandWrite);

void BM_FlatRead(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = WriteFlat(MixedMap());
  for (auto _ : state) {
    // The reader and the map are created inside the loop, so their setup counts, just as
    // HandRead's own map does.
    FlatDeserializer reader(bytes.data(), bytes.size(), kFlatConvertStrings);
    PropertyMap map;
    ReadPropertyMap(reader, map);
    benchmark::DoNotOptimize(map);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_FlatRead);

void BM_HandRead(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = WriteFlat(MixedMap());
  if (HandRead(bytes) != MixedMap()) throw std::logic_error("the hand reader disagrees");
  for (auto _ : state) benchmark::DoNotOptimize(HandRead(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_HandRead);

// Mostly look-ups of known names, as storages encode the same few properties over and over.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  for (int i = 0; i < 64; ++i) names.push_back("ItemProperty" + std::to_string(i));
  return names;
}

// Shared by all threads of one run. Thread 0 replaces it before its timed loop, and the others
// first touch it inside theirs, after the library's start barrier.
std::shared_ptr<AppBackup::PropertyNameEncoder> shared_encoder;

void BM_EncodeContention(benchmark::State& state) {
  if (state.thread_index() == 0) shared_encoder = AppBackup::CreatePropertyNameEncoder();
  const std::vector<std::string> names = Names();
  // Each thread starts at its own index, so the threads ask for different names at first; after
  // one round of 64 the calls are look-ups.
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(shared_encoder->Encode(names[i++ % names.size()]));
  state.SetItemsProcessed(state.iterations());
}
// Runs with 1, 2, 4 and 8 threads. Wall time is used because CPU time would hide the time threads
// spend waiting for each other.
BENCHMARK(BM_EncodeContention)->ThreadRange(1, 8)->UseRealTime();

// Guards mutex_map. The map is not cleared between runs, so later runs find the names already
// there.
std::mutex mutex_map_lock;
std::map<std::string, std::uint16_t> mutex_map;

std::uint16_t MutexEncode(const std::string& name) {
  std::lock_guard guard(mutex_map_lock);
  // The size is read before the insertion, so new names get 0, 1, 2 and so on; a known name keeps
  // its number and the offered one is dropped.
  const auto [it, added] =
      mutex_map.try_emplace(name, static_cast<std::uint16_t>(mutex_map.size()));
  return it->second;
}

void BM_MutexMapContention(benchmark::State& state) {
  const std::vector<std::string> names = Names();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(MutexEncode(names[i++ % names.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexMapContention)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

// The 2.0 matches the target of at least half the hand-written throughput; the contention pair is
// listed without a figure.
TARVO_BENCHMARK_MAIN({"BM_FlatWrite", "BM_HandWrite", 2.0}, {"BM_FlatRead", "BM_HandRead", 2.0},
                     {"BM_EncodeContention", "BM_MutexMapContention"});
