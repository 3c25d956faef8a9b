// Throughput of the Parquet accepted sink: the mixed 10-million-row frame of the Parquet benchmarks
// written through ParquetSinkAdapter in overwrite mode into a directory of parts of about
// --max-size bytes (zstd), best of three, reported as in-memory frame megabytes per second.
// bench/sink_bench.py runs this program and DuckDB's partitioned COPY on the same data in the
// same run and prints both. The same frame is also streamed into one staged write in pieces of
// --piece-rows rows (stage_rows, as an entity run hands over its morsels), with the next piece
// sliced off while earlier row groups encode.
//
//   sink_bench [--rows N] [--threads N] [--out DIR] [--max-size BYTES] [--piece-rows N]
//
// Prints one JSON object per measurement.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/mixed_frame.h"
#include "engine/io/write/parquet_sink.h"
#include "lib/base/parallel.h"
#include "lib/frame/compute.h"

using namespace vayl;

int main(int argc, char** argv) {
  int64_t rows = 10000000;
  int threads = 0;
  std::string out = "/tmp";
  std::uint64_t max_size = 64ull << 20;
  int64_t piece_rows = 500000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rows") rows = std::stoll(argv[i + 1]);
    if (a == "--threads") threads = std::stoi(argv[i + 1]);
    if (a == "--out") out = argv[i + 1];
    if (a == "--max-size") max_size = std::stoull(argv[i + 1]);
    if (a == "--piece-rows") piece_rows = std::max<int64_t>(std::stoll(argv[i + 1]), 1);
  }
  if (threads > 0) configure_threads(threads);
  const frame::Frame f = bench::make_mixed_frame(rows);
  const double mb = double(f.estimated_size()) / 1e6;
  fmt::print("{{\"what\": \"frame\", \"rows\": {}, \"frame_mb\": {:.1f}, \"threads\": {}}}\n", rows, mb, thread_count());

  const std::string dir = out + "/vayl_sink";
  EntityConfig entity;
  entity.name = "bench";
  entity.sink.accepted.format = "parquet";
  entity.sink.accepted.options = SinkOptions{"zstd", std::nullopt, max_size};
  StorageTarget target{StorageTarget::Local{"local", "local://" + dir, dir}};
  StorageClientCache clients;
  StorageResolver storages;
  CatalogRegistry catalogs;
  std::optional<std::filesystem::path> temp_dir;
  double best = 1e9;
  AcceptedWriteResult result;
  for (int rep = 0; rep < 3; ++rep) {
    frame::Frame copy = f;  // the sink consumes its frame; the copy is not timed
    auto t0 = std::chrono::steady_clock::now();
    auto r = parquet_sink_adapter().write_accepted(
        AcceptedWriteRequest{target, copy, clients, storages, catalogs, entity, temp_dir, WriteMode::Overwrite});
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok()) {
      fmt::print(stderr, "sink write failed: {}\n", r.error().display());
      return 1;
    }
    result = std::move(*r);
    best = std::min(best, s);
  }
  fmt::print("{{\"what\": \"vayl_sink\", \"seconds\": {:.3f}, \"mb_per_s\": {:.0f}, \"parts\": {}, \"bytes\": {}, "
             "\"dir\": \"{}\"}}\n",
             best, mb / best, result.parts_written, result.total_bytes_written.value_or(0), dir);

  const std::string stream_dir = out + "/vayl_stream";
  StorageTarget stream_target{StorageTarget::Local{"local", "local://" + stream_dir, stream_dir}};
  best = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    auto w = parquet_sink_adapter().begin_write(AcceptedWriteContext{stream_target, clients, storages, catalogs, entity,
                                                                     temp_dir, WriteMode::Overwrite});
    Status st = w.ok() ? ok_status() : Status(w.take_error());
    for (int64_t first = 0; st.ok() && first < rows; first += piece_rows) {
      frame::Frame piece = frame::slice(f, first, std::min(piece_rows, rows - first));
      st = (*w)->stage_rows(piece);
    }
    Result<AcceptedWriteResult> r = st.ok() ? (*w)->commit() : Result<AcceptedWriteResult>(st.take_error());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok()) {
      fmt::print(stderr, "streamed sink write failed: {}\n", r.error().display());
      return 1;
    }
    result = std::move(*r);
    best = std::min(best, s);
  }
  fmt::print("{{\"what\": \"vayl_stream\", \"seconds\": {:.3f}, \"mb_per_s\": {:.0f}, \"parts\": {}, \"bytes\": {}, "
             "\"piece_rows\": {}}}\n",
             best, mb / best, result.parts_written, result.total_bytes_written.value_or(0), piece_rows);
  return 0;
}
