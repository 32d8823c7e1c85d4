#include <benchmark/benchmark.h>

#include "kit/protocol/ByteReader.h"
#include "kit/protocol/ByteWriter.h"

using namespace zuzoze;

static void ByteWriterMixed(benchmark::State& state) {
  for (auto _ : state) {
    ByteWriter w(64);
    for (int i = 0; i < 8; ++i) {
      w.u16(static_cast<std::uint16_t>(i));
      w.u32(static_cast<std::uint32_t>(i));
      w.u64(static_cast<std::uint64_t>(i));
    }
    benchmark::DoNotOptimize(w.data().data());
  }
}
BENCHMARK(ByteWriterMixed);

static void ByteReaderMixed(benchmark::State& state) {
  ByteWriter w(112);
  for (int i = 0; i < 8; ++i) {
    w.u16(1);
    w.u32(2);
    w.u64(3);
  }
  const Bytes d = w.data();
  for (auto _ : state) {
    ByteReader r(d);
    std::uint64_t sum = 0;
    for (int i = 0; i < 8; ++i) sum += *r.u16() + *r.u32() + *r.u64();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(ByteReaderMixed);
