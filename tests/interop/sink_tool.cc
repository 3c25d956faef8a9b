// Command-line helper of the accepted-sink interoperability test (sink_interop_test.py):
//
//   sink_tool write <dir> <rows> <compression> <max_size_per_file> <overwrite|append> [start] [chunks]
//       writes <rows> generated rows through the Parquet accepted sink into <dir> and prints the
//       write result as one JSON object {"parts_written", "part_files", "total_bytes_written"}.
//       With <chunks> above 1 the rows go as one staged write of that many chunks (the way an
//       entity run stages its accepted buffer), else as one write_accepted.
//
//   sink_tool stream <dir> <max_size_per_file> <row_group_size> <overwrite|append> <steps>
//       streams rows through one staged write of the sink, step by step (blank-separated):
//       "rows:<first>:<count>" hands over those rows as one piece (stage_rows), "mark" takes a
//       mark, "rollback" rolls back to the latest one, "end" ends the chunk in progress,
//       "commit" commits (printing the result as above) and "abort" aborts. Every chunk streams
//       from its first rows (no rows held).
//
// Row i (counted from <start>, default 0) holds id = i, note = "row-" + i, amount = i * 0.5 (null when
// i % 7 == 0) and flag = (i % 2 == 0), so that DuckDB can generate the same rows on its own.
#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "engine/io/write/parquet_sink.h"
#include "lib/formats/json/writer.h"

using namespace vayl;

namespace {

frame::Frame generated(std::int64_t start, std::int64_t rows) {
  std::vector<std::optional<std::int64_t>> id;
  std::vector<std::optional<std::string>> note;
  std::vector<std::optional<double>> amount;
  std::vector<std::optional<bool>> flag;
  for (std::int64_t i = start; i < start + rows; ++i) {
    id.push_back(i);
    note.push_back("row-" + std::to_string(i));
    amount.push_back(i % 7 == 0 ? std::nullopt : std::optional<double>(double(i) * 0.5));
    flag.push_back(i % 2 == 0);
  }
  return frame::Frame({"id", "note", "amount", "flag"},
                      {frame::make_int64_column(id), frame::make_text_column(note),
                       frame::make_float64_column(amount), frame::make_bool_column(flag)});
}

// The Parquet sink's write context for a local directory.
struct LocalSink {
  EntityConfig entity;
  StorageTarget target;
  StorageClientCache clients;
  StorageResolver storages;
  CatalogRegistry catalogs;
  std::optional<std::filesystem::path> temp_dir;

  LocalSink(const std::string& dir, SinkOptions options)
      : target{StorageTarget::Local{"local", "local://" + dir, dir}} {
    entity.name = "interop";
    entity.sink.accepted.format = "parquet";
    entity.sink.accepted.options = std::move(options);
  }
  AcceptedWriteContext context(WriteMode mode) {
    return AcceptedWriteContext{target, clients, storages, catalogs, entity, temp_dir, mode};
  }
};

int print_result(const Result<AcceptedWriteResult>& result) {
  if (!result.ok()) {
    std::cerr << result.error().display() << "\n";
    return 1;
  }
  json::Writer w(json::Layout::kCompact);
  w.begin_object()
      .field_uint("parts_written", result->parts_written)
      .key("part_files")
      .strings(result->part_files)
      .field_uint_or_null("total_bytes_written", result->total_bytes_written)
      .end_object();
  auto text = std::move(w).finish();
  std::cout << *text << "\n";
  return 0;
}

int stream(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: sink_tool stream <dir> <max_size_per_file> <row_group_size> <overwrite|append> <steps>\n";
    return 2;
  }
  LocalSink sink(argv[2], SinkOptions{"zstd", std::stoull(argv[4]), std::stoull(argv[3])});
  set_parquet_stream_hold_limit_for_testing(0);  // every chunk streams from its first rows
  const WriteMode mode = std::string(argv[5]) == "append" ? WriteMode::Append : WriteMode::Overwrite;
  auto write = parquet_sink_adapter().begin_write(sink.context(mode));
  if (!write.ok()) {
    std::cerr << write.error().display() << "\n";
    return 1;
  }
  AcceptedStagedWrite& w = **write;
  std::optional<StageMark> mark;
  std::istringstream steps(argv[6]);
  for (std::string step; steps >> step;) {
    Status st = ok_status();
    if (step.rfind("rows:", 0) == 0) {
      const size_t colon = step.find(':', 5);
      frame::Frame rows = generated(std::stoll(step.substr(5, colon - 5)), std::stoll(step.substr(colon + 1)));
      st = w.stage_rows(rows);
    } else if (step == "mark") {
      mark = w.mark();
    } else if (step == "rollback") {
      st = w.rollback_to(*mark);
    } else if (step == "end") {
      st = w.end_chunk();
    } else if (step == "commit") {
      return print_result(w.commit());
    } else if (step == "abort") {
      w.abort();
      std::cout << "{}\n";
      return 0;
    } else {
      std::cerr << "unknown step " << step << "\n";
      return 2;
    }
    if (!st.ok()) {
      std::cerr << step << ": " << st.error().display() << "\n";
      return 1;
    }
  }
  std::cerr << "the steps end without commit or abort\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "stream") return stream(argc, argv);
  if (argc < 7 || argc > 9 || std::string(argv[1]) != "write") {
    std::cerr << "usage: sink_tool write <dir> <rows> <compression> <max_size_per_file> <overwrite|append> [start] "
                 "[chunks]\n";
    return 2;
  }
  LocalSink sink(argv[2], SinkOptions{argv[4], std::nullopt, std::stoull(argv[5])});
  const std::int64_t start = argc > 7 ? std::stoll(argv[7]) : 0;
  const std::int64_t chunks = argc > 8 ? std::max<std::int64_t>(std::stoll(argv[8]), 1) : 1;
  const std::int64_t count = std::stoll(argv[3]);
  const WriteMode mode = std::string(argv[6]) == "append" ? WriteMode::Append : WriteMode::Overwrite;
  Result<AcceptedWriteResult> result = Error::message("not written");
  if (chunks == 1) {
    frame::Frame rows = generated(start, count);
    result = parquet_sink_adapter().write_accepted(
        AcceptedWriteRequest{sink.target, rows, sink.clients, sink.storages, sink.catalogs, sink.entity, sink.temp_dir,
                             mode});
  } else {
    auto write = parquet_sink_adapter().begin_write(sink.context(mode));
    if (!write.ok()) {
      std::cerr << write.error().display() << "\n";
      return 1;
    }
    for (std::int64_t c = 0; c < chunks; ++c) {
      const std::int64_t first = start + count * c / chunks;
      frame::Frame rows = generated(first, start + count * (c + 1) / chunks - first);
      Status staged = (*write)->stage(rows);
      if (!staged.ok()) {
        std::cerr << staged.error().display() << "\n";
        return 1;
      }
    }
    result = (*write)->commit();
  }
  return print_result(result);
}
