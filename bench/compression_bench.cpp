// The compressing files and readers against the libraries they stand on, on 64 KiB to 1 MiB blocks
// of text, binary, zeros and random bytes: the LZ4 file against LZ4F_compress* with the same
// preferences (target: at least 0.9x), the fast zip encoder against compress2 level 1 (target: at
// least 1.5x on text and binary), the zlib file against raw deflate, and the readers against
// inflate and LZ4F_decompress, each reader with the same check as its peer (the zlib reader's CRC
// beside inflate plus crc32, LZ4's content checksum on both sides). Throughput in bytes per second;
// "ratio" is output / input, "output_bytes" the output's size, whose ratio ours / peer is printed
// with the speeds at the end.

#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "plugin/file/model/file_object.h"
#include "plugin/streams/compressing_stream.h"
#include "plugin/streams/decompressing_ifile.h"
#include "plugin/streams/fast_zip.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Backup::Streams::Compression::CreateCompressingStream;
using Backup::Streams::Compression::CreateDecompressingIFile;

// The values index kKindNames and travel as the first benchmark argument, so they also appear in
// the run names: the "/0/" to "/3/" in the comparisons at the end mean this order. Reordering them
// changes which data each target applies to.
enum Kind { kText, kBinary, kZeros, kRandom };
const char* const kKindNames[] = {"text", "binary", "zeros", "random"};

// The seed is fixed, so equal kind and size give equal bytes on every call, and both sides of a
// comparison work on identical input.
Bytes Sample(int kind, size_t size) {
  std::mt19937 generator(17);
  Bytes out(size);
  static const std::string kWords[] = {
      "<div class=\"post\">", "SELECT ", "mailbox ", "the ", "backup ", "\n",
      "2026-12-16 ",          "user"};
  size_t i = 0;
  while (i < size) {
    switch (kind) {
      case kText: {
        const std::string& word = kWords[generator() % 8];
        // The last word may reach past the end, so the size is checked for each character and the
        // word is cut off there.
        for (char c : word) {
          if (i < size) out[i++] = static_cast<uint8_t>(c);
        }
        break;
      }
      case kBinary:  // records: small counters, a few flags, repeated headers
        // The first 8 bytes of each 64-byte record hold the record's number: at i = 130, 130 % 64
        // is 2, so the byte is 130 / 64 = 2. The number wraps to 0 after 256 records. Of the other
        // 56 bytes, about one in eight gets a second random draw and the rest stay zero.
        out[i] =
            static_cast<uint8_t>(i % 64 < 8 ? i / 64 : (generator() % 8 == 0 ? generator() : 0));
        ++i;
        break;
      case kZeros:
        out[i++] = 0;
        break;
      default:
        out[i++] = static_cast<uint8_t>(generator());
    }
  }
  return out;
}

// An in-memory target that keeps its capacity between rounds.
class MemoryTarget : public o_file {
 public:
  // Appends and reports the full size as written, so a caller that wants one output alone has to
  // clear `bytes` first.
  void Write(const void* buffer, uint32_t size, uint32_t* done) override {
    const auto* data = static_cast<const uint8_t*>(buffer);
    bytes.insert(bytes.end(), data, data + size);
    *done = size;
  }
  Bytes bytes;
};

class MemorySource : public i_file {
 public:
  explicit MemorySource(const Bytes& data) : data_(data) {}
  // The count is cut to what is left, so `position_` never passes the end and the subtraction
  // cannot wrap. At the end a read delivers 0 bytes.
  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    *done = static_cast<uint32_t>(std::min<size_t>(size, data_.size() - position_));
    std::memcpy(buffer, data_.data() + position_, *done);
    position_ += *done;
  }

 private:
  // A reference, not a copy: the vector must outlive the source.
  const Bytes& data_;
  size_t position_ = 0;
};

// `input` is the plain size of one round and is multiplied by the rounds run, so this belongs
// after the timing loop. Readers pass the compressed size as `output`, which makes their speed
// count plain bytes and their ratio that of the data they read.
void Report(benchmark::State& state, size_t input, size_t output) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input));
  state.counters["ratio"] = static_cast<double>(output) / static_cast<double>(input);
  state.counters["output_bytes"] = static_cast<double>(output);
  state.SetLabel(kKindNames[state.range(0)]);
}

Bytes CompressWithFile(const Bytes& data, uint32_t level, uint32_t algorithm,
                       const std::shared_ptr<MemoryTarget>& target) {
  target->bytes.clear();
  auto file = CreateCompressingStream(target, level, true, false, algorithm);
  uint32_t done = 0;
  file->Write(data.data(), static_cast<uint32_t>(data.size()), &done);
  // The flush has to come before the bytes are copied out: `file` is destroyed only after the
  // return value is made, so anything written later would be missing from it.
  file->Flush();
  return target->bytes;
}

void BM_Lz4File(benchmark::State& state) {
  const Bytes data = Sample(static_cast<int>(state.range(0)), state.range(1));
  auto target = std::make_shared<MemoryTarget>();
  for (auto _ : state) {
    // Clearing at the start of a round keeps the buffer's capacity and leaves the last round's
    // output in place for the report after the loop.
    target->bytes.clear();
    auto file = CreateCompressingStream(target, 0, true, false, 1);
    uint32_t done = 0;
    file->Write(data.data(), static_cast<uint32_t>(data.size()), &done);
    file->Flush();
    benchmark::DoNotOptimize(target->bytes.data());
  }
  Report(state, data.size(), target->bytes.size());
}

void BM_Lz4FrameLibrary(benchmark::State& state) {
  const Bytes data = Sample(static_cast<int>(state.range(0)), state.range(1));
  LZ4F_preferences_t preferences{};
  preferences.frameInfo.blockSizeID = LZ4F_max64KB;
  preferences.frameInfo.blockMode = LZ4F_blockLinked;
  preferences.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  LZ4F_cctx* context = nullptr;
  LZ4F_createCompressionContext(&context, LZ4F_VERSION);
  Bytes out(LZ4F_compressFrameBound(data.size(), &preferences) + 64);
  size_t size = 0;
  for (auto _ : state) {
    size = LZ4F_compressBegin(context, out.data(), out.size(), &preferences);
    // Chunks are one byte short of 64 KiB, so input rarely lines up with the frame's blocks: 65536
    // bytes go in as 65535 and 1, and 1 MiB as 16 full chunks and one of 16 bytes.
    for (size_t at = 0; at < data.size(); at += 65535) {
      const size_t chunk = std::min<size_t>(65535, data.size() - at);
      // The context may hold input back and return 0 for a chunk, so the output position advances
      // by what each call returns, not by the chunk's size.
      size += LZ4F_compressUpdate(context, out.data() + size, out.size() - size, data.data() + at,
                                  chunk, nullptr);
    }
    // Writes out what is still buffered, then the end mark and the content checksum. The context
    // can then begin another frame, so one serves all rounds.
    size += LZ4F_compressEnd(context, out.data() + size, out.size() - size, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  LZ4F_freeCompressionContext(context);
  Report(state, data.size(), size);
}

void BM_FastZipCompress(benchmark::State& state) {
  const Bytes data = Sample(static_cast<int>(state.range(0)), state.range(1));
  Bytes out(GetZipCompressedBound(data.size()));
  uint32_t size = 0;
  for (auto _ : state) {
    // The call gets no capacity for `out`, which is why the buffer is sized by
    // GetZipCompressedBound beforehand.
    size = FastZipCompress(data.data(), static_cast<uint32_t>(data.size()), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, data.size(), size);
}

void BM_ZlibCompress2Level1(benchmark::State& state) {
  const Bytes data = Sample(static_cast<int>(state.range(0)), state.range(1));
  Bytes out(compressBound(data.size()));
  uLongf size = 0;
  for (auto _ : state) {
    // compress2 takes the capacity in `size` and replaces it with the compressed length, so
    // without this line the second round would be offered only the first round's length.
    size = out.size();
    compress2(out.data(), &size, data.data(), data.size(), 1);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, data.size(), size);
}

void BM_ZlibFile(benchmark::State& state) {
  const Bytes data = Sample(static_cast<int>(state.range(0)), state.range(1));
  auto target = std::make_shared<MemoryTarget>();
  size_t size = 0;
  for (auto _ : state) size = CompressWithFile(data, 6, 0, target).size();
  Report(state, data.size(), size);
}

void BM_RawDeflate(benchmark::State& state) {
  const Bytes data = Sample(static_cast<int>(state.range(0)), state.range(1));
  z_stream stream{};
  // Negative window bits select raw deflate, without header or checksum, over a 32 KiB window.
  // deflateBound comes after this call because its result depends on these settings.
  deflateInit2(&stream, 5, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&stream, data.size()));
  for (auto _ : state) {
    // Keeps the settings and allocations but zeroes the totals, so `total_out` after the loop is
    // the last round's size alone.
    deflateReset(&stream);
    stream.next_in = const_cast<uint8_t*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
  }
  Report(state, data.size(), stream.total_out);
  deflateEnd(&stream);
}

void ReadThroughFile(benchmark::State& state, uint32_t level, uint32_t algorithm) {
  const Bytes data = Sample(static_cast<int>(state.range(0)), state.range(1));
  const Bytes unit = CompressWithFile(data, level, algorithm, std::make_shared<MemoryTarget>());
  Bytes out(data.size());
  for (auto _ : state) {
    // The source only moves forward, so each round needs a new one, and a new reader over it.
    // Compression happened once, before the timing.
    auto file = CreateDecompressingIFile(std::make_shared<MemorySource>(unit));
    uint32_t done = 0;
    file->Read(out.data(), static_cast<uint32_t>(out.size()), &done);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, data.size(), unit.size());
}

void BM_ZlibReader(benchmark::State& state) { ReadThroughFile(state, 6, 0); }
void BM_Lz4Reader(benchmark::State& state) { ReadThroughFile(state, 0, 1); }

void BM_Inflate(benchmark::State& state) {
  const Bytes data = Sample(static_cast<int>(state.range(0)), state.range(1));
  const Bytes unit = CompressWithFile(data, 6, 0, std::make_shared<MemoryTarget>());
  Bytes out(data.size());
  z_stream stream{};
  // In raw mode inflate verifies no checksum itself, so the loop computes crc32 over the output to
  // match the reader's work.
  inflateInit2(&stream, -15);
  for (auto _ : state) {
    inflateReset(&stream);
    stream.next_in = const_cast<uint8_t*>(unit.data());
    stream.avail_in = static_cast<uInt>(unit.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    inflate(&stream, Z_FINISH);
    benchmark::DoNotOptimize(crc32(0, out.data(), static_cast<uInt>(stream.total_out)));
  }
  inflateEnd(&stream);
  Report(state, data.size(), unit.size());
}

void BM_Lz4FrameDecompress(benchmark::State& state) {
  const Bytes data = Sample(static_cast<int>(state.range(0)), state.range(1));
  const Bytes unit = CompressWithFile(data, 0, 1, std::make_shared<MemoryTarget>());
  Bytes out(data.size());
  LZ4F_dctx* context = nullptr;
  LZ4F_createDecompressionContext(&context, LZ4F_VERSION);
  for (auto _ : state) {
    LZ4F_resetDecompressionContext(context);
    // Both sizes are capacities on entry and the bytes written and consumed on return, so they are
    // set anew each round.
    size_t out_size = out.size();
    size_t in_size = unit.size();
    LZ4F_decompress(context, out.data(), &out_size, unit.data(), &in_size, nullptr);
  }
  LZ4F_freeDecompressionContext(context);
  Report(state, data.size(), unit.size());
}

// Gives each benchmark 8 runs, 4 kinds by 2 sizes, with the kind as range(0) and the size as
// range(1), as in "BM_FastZipCompress/0/65536".
void Blocks(benchmark::internal::Benchmark* benchmark) {
  for (int kind = kText; kind <= kRandom; ++kind) {
    for (const int64_t size : {int64_t{64} << 10, int64_t{1} << 20}) benchmark->Args({kind, size});
  }
}

BENCHMARK(BM_Lz4File)->Apply(Blocks);
BENCHMARK(BM_Lz4FrameLibrary)->Apply(Blocks);
BENCHMARK(BM_FastZipCompress)->Apply(Blocks);
BENCHMARK(BM_ZlibCompress2Level1)->Apply(Blocks);
BENCHMARK(BM_ZlibFile)->Apply(Blocks);
BENCHMARK(BM_RawDeflate)->Apply(Blocks);
BENCHMARK(BM_ZlibReader)->Apply(Blocks);
BENCHMARK(BM_Inflate)->Apply(Blocks);
BENCHMARK(BM_Lz4Reader)->Apply(Blocks);
BENCHMARK(BM_Lz4FrameDecompress)->Apply(Blocks);

}  // namespace

// The third number is a speed target inverted into a time ratio: at least 0.9 times the peer's
// speed means at most 1 / 0.9, about 1.11 times its time, and 1.5 times the speed means about
// 0.67. The fast zip encoder is split by kind because only text and binary carry a target.
TARVO_BENCHMARK_MAIN({"BM_Lz4File", "BM_Lz4FrameLibrary", 1 / 0.9},
                     {"BM_FastZipCompress/0/", "BM_ZlibCompress2Level1/0/", 1 / 1.5},
                     {"BM_FastZipCompress/1/", "BM_ZlibCompress2Level1/1/", 1 / 1.5},
                     {"BM_FastZipCompress/2/", "BM_ZlibCompress2Level1/2/"},
                     {"BM_FastZipCompress/3/", "BM_ZlibCompress2Level1/3/"},
                     {"BM_ZlibFile", "BM_RawDeflate"}, {"BM_ZlibReader", "BM_Inflate"},
                     {"BM_Lz4Reader", "BM_Lz4FrameDecompress"});
