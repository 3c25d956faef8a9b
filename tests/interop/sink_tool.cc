// Command-line helper of the accepted-sink interoperability test (sink_interop_test.py):
//
//   sink_tool write <dir> <rows> <compression> <max_size_per_file> <overwrite|append>
//       writes <rows> generated rows through the Parquet accepted sink into <dir> and prints the
//       write result as one JSON object {"parts_written", "part_files", "total_bytes_written"}
//
// Row i (counted from <start>=0) holds id = i, note = "row-" + i, amount = i * 0.5 (null when
// i % 7 == 0) and flag = (i % 2 == 0), so that DuckDB can generate the same rows on its own.
#include <iostream>
#include <string>

#include "engine/io/write/parquet_sink.h"
#include "lib/formats/json/writer.h"

using namespace vayl;

namespace {

frame::Frame generated(std::int64_t rows) {
  std::vector<std::optional<std::int64_t>> id;
  std::vector<std::optional<std::string>> note;
  std::vector<std::optional<double>> amount;
  std::vector<std::optional<bool>> flag;
  for (std::int64_t i = 0; i < rows; ++i) {
    id.push_back(i);
    note.push_back("row-" + std::to_string(i));
    amount.push_back(i % 7 == 0 ? std::nullopt : std::optional<double>(double(i) * 0.5));
    flag.push_back(i % 2 == 0);
  }
  return frame::Frame({"id", "note", "amount", "flag"},
                      {frame::make_int64_column(id), frame::make_text_column(note),
                       frame::make_float64_column(amount), frame::make_bool_column(flag)});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || std::string(argv[1]) != "write") {
    std::cerr << "usage: sink_tool write <dir> <rows> <compression> <max_size_per_file> <overwrite|append>\n";
    return 2;
  }
  EntityConfig entity;
  entity.name = "interop";
  entity.sink.accepted.format = "parquet";
  entity.sink.accepted.options = SinkOptions{argv[4], std::nullopt, std::stoull(argv[5])};
  const std::string dir = argv[2];
  StorageTarget target{StorageTarget::Local{"local", "local://" + dir, dir}};
  StorageClientCache clients;
  StorageResolver storages;
  CatalogRegistry catalogs;
  std::optional<std::filesystem::path> temp_dir;
  frame::Frame rows = generated(std::stoll(argv[3]));
  const WriteMode mode = std::string(argv[6]) == "append" ? WriteMode::Append : WriteMode::Overwrite;
  auto result = parquet_sink_adapter().write_accepted(
      AcceptedWriteRequest{target, rows, clients, storages, catalogs, entity, temp_dir, mode});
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
