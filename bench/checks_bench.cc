// Data-check kernels in values per second: the row checks of one input, the unique check over
// 10-million-row key columns (int64, text, and an int64 + text composite), SHA-256 /
// HMAC-SHA-256 hashing of a text column, and the digest kernel alone beside OpenSSL's EVP. The worker pool takes VAYL_MAX_THREADS threads (default
// 4), so one process measures one thread count; bench/checks_bench.sh runs 1 and 8 beside DuckDB.
//
//   cmake -S . -B build-checks -G Ninja -DVAYL_BENCH=ON && cmake --build build-checks --target checks_bench
//   VAYL_MAX_THREADS=8 build-checks/bench/checks_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "engine/checks/pii.h"
#include "engine/checks/row_checks.h"
#include "engine/checks/unique.h"
#include "lib/base/parallel.h"
#include "lib/base/sha256.h"
#include "lib/frame/column.h"
#include "lib/frame/frame.h"

namespace {

using namespace vayl;
using frame::ColumnBuilder;
using frame::DataType;
using frame::Frame;

ColumnPlan plan(std::string name, std::string type) {
  ColumnPlan p;
  p.name = std::move(name);
  p.type = std::move(type);
  return p;
}

// raw/typed pair: id int64 (required), amount float64 (1 in 1000 does not convert), email text
// (required, 1 in 500 null).
struct Pair {
  Frame raw;
  Frame typed;
};
Pair make_pair_frames(int64_t rows) {
  ColumnBuilder raw_id(DataType::text(), rows), raw_amount(DataType::text(), rows), email(DataType::text(), rows);
  ColumnBuilder id(DataType::int64(), rows), amount(DataType::float64(), rows);
  for (int64_t i = 0; i < rows; ++i) {
    raw_id.append_text(std::to_string(i));
    id.append_value<int64_t>(i);
    if (i % 1000 == 7) {
      raw_amount.append_text("n/a");
      amount.append_null();
    } else {
      raw_amount.append_text("12.5");
      amount.append_value<double>(12.5);
    }
    if (i % 500 == 3) {
      email.append_null();
    } else {
      email.append_text("someone@example.org");
    }
  }
  frame::Column email_col = email.finish();
  return {Frame({"id", "amount", "email"}, {raw_id.finish(), raw_amount.finish(), email_col}),
          Frame({"id", "amount", "email"}, {id.finish(), amount.finish(), email_col})};
}

void BM_RowChecks(benchmark::State& state) {
  const int64_t rows = state.range(0);
  Pair p = make_pair_frames(rows);
  const std::vector<ColumnPlan> declared = {plan("id", "int64"), plan("amount", "float64"), plan("email", "string")};
  const std::vector<std::string> required = {"id", "email"};
  auto formatter = std::move(error_formatter_for("json", std::nullopt)).value();
  for (auto _ : state) {
    auto nulls = required_null_counts(p.typed, required);
    auto casts = cast_error_columns(p.raw, p.typed, declared);
    auto outcome = run_expr_checks(p.typed, &p.raw, required, declared, !casts->empty());
    RowErrorMap map;
    PerRowErrors errors = collect_row_errors(uint64_t(rows), outcome->accept, outcome->error_masks, map, *formatter);
    Frame rejected = row_errors_frame(errors, false);
    benchmark::DoNotOptimize(nulls);
    benchmark::DoNotOptimize(rejected);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_RowChecks)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void unique_bench(benchmark::State& state, const Frame& f) {
  for (auto _ : state) {
    std::vector<UniqueConstraint> cs;
    cs.emplace_back(UniqueKeySpec{{"id"}, {"id"}, false});
    std::set<uint64_t> merge_rows;
    auto map = check_unique_constraints(cs, f, merge_rows);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * f.num_rows());
}

// One int64 key column; one row in 100 repeats an earlier key.
void BM_UniqueInt64(benchmark::State& state) {
  const int64_t rows = state.range(0);
  ColumnBuilder b(DataType::int64(), rows);
  for (int64_t i = 0; i < rows; ++i) b.append_value<int64_t>(i % 100 == 99 ? i / 2 : i * 7919);
  unique_bench(state, Frame({"id"}, {b.finish()}));
}
BENCHMARK(BM_UniqueInt64)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keys as the pipeline checks them: one constraint fed morsels of 62,500 rows in turn (a 16 MiB
// CSV morsel of the end-to-end benchmark's rows), so that per-call costs and the spills under the
// default memory budget count as they do in a run. Keys i * stride (one row in 100 repeats an
// earlier key): stride 1 is a dense id column, 7919 spreads the keys beyond the bit pages' reach.
void BM_UniqueInt64Morsels(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const int64_t stride = state.range(1);
  constexpr int64_t kMorselRows = 62'500;
  std::vector<Frame> morsels;
  for (int64_t begin = 0; begin < rows; begin += kMorselRows) {
    const int64_t end = std::min(rows, begin + kMorselRows);
    ColumnBuilder b(DataType::int64(), end - begin);
    for (int64_t i = begin; i < end; ++i) b.append_value<int64_t>((i % 100 == 99 ? i / 2 : i) * stride);
    morsels.push_back(Frame({"id"}, {b.finish()}));
  }
  for (auto _ : state) {
    std::vector<UniqueConstraint> cs;
    cs.emplace_back(UniqueKeySpec{{"id"}, {"id"}, false});
    std::set<uint64_t> merge_rows;
    for (const Frame& f : morsels) {
      auto map = check_unique_constraints(cs, f, merge_rows);
      benchmark::DoNotOptimize(map);
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_UniqueInt64Morsels)->Args({8'000'000, 1})->Args({8'000'000, 7919})->Unit(benchmark::kMillisecond)->UseRealTime();

// One text key column ("key-<n>"), all distinct.
void BM_UniqueText(benchmark::State& state) {
  const int64_t rows = state.range(0);
  ColumnBuilder b(DataType::text(), rows);
  for (int64_t i = 0; i < rows; ++i) b.append_text("key-" + std::to_string(i));
  unique_bench(state, Frame({"id"}, {b.finish()}));
}
BENCHMARK(BM_UniqueText)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A two-column key: int64 region (1000 values) and a text code; one row in 100 repeats.
void BM_UniqueComposite(benchmark::State& state) {
  const int64_t rows = state.range(0);
  ColumnBuilder region(DataType::int64(), rows), code(DataType::text(), rows);
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t k = i % 100 == 99 ? i / 2 : i;
    region.append_value<int64_t>(k % 1000);
    code.append_text("c" + std::to_string(k / 1000));
  }
  const Frame f({"region", "code"}, {region.finish(), code.finish()});
  for (auto _ : state) {
    std::vector<UniqueConstraint> cs;
    cs.emplace_back(UniqueKeySpec{{"region", "code"}, {"region", "code"}, false});
    std::set<uint64_t> merge_rows;
    auto map = check_unique_constraints(cs, f, merge_rows);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_UniqueComposite)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

Frame email_frame(int64_t rows) {
  ColumnBuilder b(DataType::text(), rows);
  for (int64_t i = 0; i < rows; ++i) b.append_text("user" + std::to_string(i) + "@example.org");
  return Frame({"email"}, {b.finish()});
}

void hash_bench(benchmark::State& state, std::optional<std::string> key) {
  const int64_t rows = state.range(0);
  const Frame source = email_frame(rows);
  PiiColumnConfig c;
  c.name = "email";
  c.strategy = PiiStrategy::Hash;
  c.key = std::move(key);
  for (auto _ : state) {
    Frame f = source;
    Status s = apply_pii_masking(f, {c}, {});
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
void BM_Sha256TextColumn(benchmark::State& state) { hash_bench(state, std::nullopt); }
void BM_HmacSha256TextColumn(benchmark::State& state) { hash_bench(state, std::string("bench-key")); }
BENCHMARK(BM_Sha256TextColumn)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HmacSha256TextColumn)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The digest kernel alone, on one thread, into a reused buffer: ours (two values side by side)
// beside OpenSSL's EVP interface used at its cheapest (one context, re-initialised per value).
std::vector<std::string> email_values(int64_t rows) {
  std::vector<std::string> v;
  v.reserve(size_t(rows));
  for (int64_t i = 0; i < rows; ++i) v.push_back("user" + std::to_string(i) + "@example.org");
  return v;
}

void BM_Sha256Values(benchmark::State& state) {
  const std::vector<std::string> values = email_values(state.range(0));
  std::string out(values.size() * kSha256HexSize, '\0');
  const Sha256Hasher hasher(state.range(1) != 0 ? std::optional<std::string_view>("bench-key") : std::nullopt);
  for (auto _ : state) {
    for (size_t i = 0; i + 1 < values.size(); i += 2) {
      hasher.hex2(values[i], out.data() + i * kSha256HexSize, values[i + 1], out.data() + (i + 1) * kSha256HexSize);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(values.size()));
}
BENCHMARK(BM_Sha256Values)->ArgNames({"rows", "keyed"})->Args({1'000'000, 0})->Args({1'000'000, 1})
    ->Unit(benchmark::kMillisecond);

void BM_Sha256EvpValues(benchmark::State& state) {
  const std::vector<std::string> values = email_values(state.range(0));
  std::string out(values.size() * kSha256HexSize, '\0');
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (auto _ : state) {
    for (size_t i = 0; i < values.size(); ++i) {
      unsigned char digest[32];
      unsigned int len = 0;
      EVP_DigestInit_ex2(ctx, nullptr, nullptr);
      EVP_DigestUpdate(ctx, values[i].data(), values[i].size());
      EVP_DigestFinal_ex(ctx, digest, &len);
      static constexpr char kHex[] = "0123456789abcdef";
      char* o = out.data() + i * kSha256HexSize;
      for (int b = 0; b < 32; ++b) {
        o[2 * b] = kHex[digest[b] >> 4];
        o[2 * b + 1] = kHex[digest[b] & 15];
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetItemsProcessed(state.iterations() * int64_t(values.size()));
}
BENCHMARK(BM_Sha256EvpValues)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_MaskTextColumn(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const Frame source = email_frame(rows);
  PiiColumnConfig c;
  c.name = "email";
  c.strategy = PiiStrategy::Mask;
  c.mask_pattern = "{first2}***{last4}";
  for (auto _ : state) {
    Frame f = source;
    Status s = apply_pii_masking(f, {c}, {});
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_MaskTextColumn)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* threads = std::getenv("VAYL_MAX_THREADS");
  vayl::configure_threads(threads != nullptr ? std::atoi(threads) : 4);
  benchmark::AddCustomContext("threads", std::to_string(vayl::thread_count()));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
