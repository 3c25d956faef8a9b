// Shared pieces of the reader benchmarks: where generated inputs live, declared columns and
// local input files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/config/model.h"
#include "engine/io/storage/ops/input_file.h"

namespace vayl::bench {

// A temporary directory kept between runs, so generated inputs are made once.
inline std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "vayl_read_bench";
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

inline ColumnConfig column(std::string name, std::string type, std::optional<std::string> source = std::nullopt,
                           std::optional<uint64_t> width = std::nullopt) {
  ColumnConfig c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.source = std::move(source);
  c.width = width;
  return c;
}

// The eight declared columns of the generated CSV, JSON and NDJSON benchmark files.
inline std::vector<ColumnConfig> mixed_declared_columns() {
  return {column("id", "int64"), column("qty", "int32"),    column("price", "double"), column("ratio", "double"),
          column("day", "date"), column("code", "string"), column("name", "string"),  column("comment", "string")};
}

inline LocalInputFile input_at(const std::filesystem::path& p) {
  LocalInputFile in;
  in.uri = p.string();
  in.file_name = p.filename().string();
  in.stem = p.stem().string();
  in.local_path = p;
  return in;
}

}  // namespace vayl::bench
