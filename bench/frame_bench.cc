// Throughput of the frame's hot kernels: casts from text, casts to text, filter, take, concat and
// row hashing. Run a Release build: build/bench/frame_bench --benchmark_min_time=0.5
// (VAYL_BENCH_THREADS=1 for one core).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>

#include "lib/base/parallel.h"
#include "lib/frame/compute.h"

namespace vayl::frame {
namespace {

// Times the frame kernels on synthetic columns of 1,048,576 rows. Builders with fixed seeds make
// text columns, and benchmarks that need numbers cast these texts first, outside the timed loop.
// The cast benchmarks share one timing loop, while the frame benchmarks run their own loops over a
// mixed three-column frame. Main must set the worker count before the library runs the registered
// benchmarks.
constexpr int64_t kRows = 1 << 20;

// The offset at index length is the end of the last text, so it equals the size of all texts when
// the first offset is 0.
int64_t text_bytes(const Column& c) { return c.offsets()[c.length()]; }

Column int_texts() {
  std::mt19937_64 rng(1);
  ColumnBuilder b(DataType::text(), kRows);
  // The cast to int64_t comes before the subtraction so that the result can be negative: a
  // remainder of 5 gives -999999995, where unsigned arithmetic would wrap.
  for (int64_t i = 0; i < kRows; ++i) b.append_text(std::to_string(int64_t(rng() % 2000000000) - 1000000000));
  return b.finish();
}

// Shortest texts of random doubles (16-17 significant digits: the general reader's case).
Column float_texts() {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> d(-1e6, 1e6);
  ColumnBuilder b(DataType::text(), kRows);
  for (int64_t i = 0; i < kRows; ++i) b.append_text(format_float64(d(rng)));
  return b.finish();
}

// Prices-like decimals with two fraction digits ("-1234.56").
Column short_float_texts() {
  std::mt19937_64 rng(7);
  ColumnBuilder b(DataType::text(), kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    const int64_t cents = int64_t(rng() % 20000000) - 10000000;
    // The sign is split off because integer division loses it for small amounts: -5 / 100 is 0,
    // but with a = 5 the pieces join to "-0.05". The two fraction digits are made one by one to
    // keep the leading zero.
    const int64_t a = cents < 0 ? -cents : cents;
    b.append_text((cents < 0 ? "-" : "") + std::to_string(a / 100) + "." + std::to_string(a % 100 / 10) +
                  std::to_string(a % 10));
  }
  return b.finish();
}

Column date_texts() {
  std::mt19937_64 rng(3);
  ColumnBuilder b(DataType::text(), kRows);
  for (int64_t i = 0; i < kRows; ++i) b.append_text(format_date(int32_t(rng() % 40000)));
  return b.finish();
}

Column datetime_texts() {
  std::mt19937_64 rng(4);
  ColumnBuilder b(DataType::text(), kRows);
  for (int64_t i = 0; i < kRows; ++i) {
    b.append_text(format_datetime(int64_t(rng() % 2000000000000LL), TimeUnit::Milli));
  }
  return b.finish();
}

// Items are input rows. Bytes are reported for text input only, so the casts to text show a row
// rate but no byte rate.
void cast_bench(benchmark::State& state, const Column& in, const DataType& to) {
  for (auto _ : state) {
    auto out = cast(in, to);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * in.length());
  if (in.type().id == TypeId::Text) state.SetBytesProcessed(state.iterations() * text_bytes(in));
}

void BM_TextToInt64(benchmark::State& state) {
  // The library may call a benchmark function several times while it settles on an iteration
  // count; the static column is built on the first call only.
  static const Column in = int_texts();
  cast_bench(state, in, DataType::int64());
}
void BM_TextToFloat64(benchmark::State& state) {
  static const Column in = float_texts();
  cast_bench(state, in, DataType::float64());
}
void BM_TextToFloat64Short(benchmark::State& state) {
  static const Column in = short_float_texts();
  cast_bench(state, in, DataType::float64());
}
void BM_TextToDate(benchmark::State& state) {
  static const Column in = date_texts();
  cast_bench(state, in, DataType::date());
}
void BM_TextToDatetime(benchmark::State& state) {
  static const Column in = datetime_texts();
  cast_bench(state, in, DataType::datetime(TimeUnit::Milli));
}
void BM_Int64ToText(benchmark::State& state) {
  // The static initializer runs before the timing loop starts, so parsing the texts is not part of
  // the measured time.
  static const Column in = cast(int_texts(), DataType::int64()).value();
  cast_bench(state, in, DataType::text());
}
void BM_Float64ToText(benchmark::State& state) {
  static const Column in = cast(float_texts(), DataType::float64()).value();
  cast_bench(state, in, DataType::text());
}

// A Frame needs columns of equal length, which holds because the builders all append kRows texts.
// The fixed seed makes "t" the text form of the values in "i".
Frame mixed_frame() {
  Column ints = cast(int_texts(), DataType::int64()).value();
  Column floats = cast(float_texts(), DataType::float64()).value();
  Column text = int_texts();
  return Frame({"i", "f", "t"}, {ints, floats, text});
}

int64_t frame_bytes(const Frame& f) { return f.estimated_size(); }

void BM_FilterFrame(benchmark::State& state) {
  static const Frame f = mixed_frame();
  std::vector<uint8_t> mask(static_cast<size_t>(kRows));
  std::mt19937 rng(5);
  // One byte per row, 0 or 1, so about half of the rows pass, in no regular pattern.
  for (auto& m : mask) m = rng() % 2;
  for (auto _ : state) {
    Frame out = filter(f, mask);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  // Bytes are those of the whole input frame, not of the roughly half that is kept.
  state.SetBytesProcessed(state.iterations() * frame_bytes(f));
}

void BM_TakeText(benchmark::State& state) {
  static const Column c = int_texts();
  std::vector<int64_t> idx(static_cast<size_t>(kRows));
  std::mt19937_64 rng(6);
  // Indices lie in 0 to kRows - 1, unsorted and with repeats, so the gather jumps around the
  // source text.
  for (auto& i : idx) i = int64_t(rng() % uint64_t(kRows));
  for (auto _ : state) {
    Column out = take(c, idx);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ConcatByName(benchmark::State& state) {
  static const Frame f = mixed_frame();
  // Four adjacent slices of 262,144 rows cover the frame exactly because kRows divides by 4. With
  // another row count the divisions could leave rows out, and the item count below would be too
  // high.
  const std::vector<Frame> parts{slice(f, 0, kRows / 4), slice(f, kRows / 4, kRows / 4),
                                 slice(f, kRows / 2, kRows / 4), slice(f, 3 * kRows / 4, kRows / 4)};
  for (auto _ : state) {
    auto out = concat_by_name(parts);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * frame_bytes(f));
}

void BM_HashRows(benchmark::State& state) {
  static const Frame f = mixed_frame();
  for (auto _ : state) {
    auto h = hash_rows(f);
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(state.iterations() * frame_bytes(f));
}

// Rates use wall-clock time, since the CPU time of the calling thread would not include work done
// on other threads.
BENCHMARK(BM_TextToInt64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextToFloat64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextToFloat64Short)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextToDate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TextToDatetime)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Int64ToText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Float64ToText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilterFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TakeText)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConcatByName)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashRows)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vayl::frame

// VAYL_BENCH_THREADS=n sizes the worker arena (default: the arena's own default of 4).
int main(int argc, char** argv) {
  if (const char* t = std::getenv("VAYL_BENCH_THREADS")) vayl::configure_threads(std::atoi(t));
  // Initialize removes the flags it knows from argv, so whatever remains is reported as
  // unrecognized and ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
