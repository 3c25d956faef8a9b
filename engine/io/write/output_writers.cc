#include "engine/io/write/output_writers.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "lib/formats/csv/writer.h"

namespace vayl {
namespace {

Status create_parent_dirs(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return ok_status();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error::io(ec);
  return ok_status();
}

}  // namespace

Result<std::filesystem::path> copy_file_creating_dirs(const std::filesystem::path& source,
                                                      const std::filesystem::path& destination) {
  VAYL_TRY(create_parent_dirs(destination));
  std::error_code ec;
  std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Error::io(ec);
  return destination;
}

Result<std::filesystem::path> write_rejected_csv(const frame::Frame& rows,
                                                 const std::filesystem::path& destination) {
  VAYL_TRY(create_parent_dirs(destination));
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(destination.c_str(), "wb"), &std::fclose);
  if (!f) return Error::io(errno);
  std::string text;
  csv::write_csv(rows, csv::CsvWriteOptions{}, text);
  if ((!text.empty() && std::fwrite(text.data(), 1, text.size(), f.get()) != text.size()) ||
      std::fflush(f.get()) != 0) {
    return core_io(fmt::format("rejected csv write failed: {}", std::error_code(errno, std::generic_category()).message()));
  }
  return destination;
}

Result<std::filesystem::path> write_row_errors_json(const std::filesystem::path& destination,
                                                    const std::vector<std::optional<std::string>>& errors) {
  VAYL_TRY(create_parent_dirs(destination));
  std::string text = "[";
  bool first = true;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (!errors[i]) continue;
    if (!first) text.push_back(',');
    first = false;
    fmt::format_to(std::back_inserter(text), "{{\"row_index\":{},\"errors\":{}}}", i, *errors[i]);
  }
  text.push_back(']');
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(destination.c_str(), "wb"), &std::fclose);
  if (!f) return Error::io(errno);
  if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size() || std::fflush(f.get()) != 0) {
    return Error::io(errno);
  }
  return destination;
}

}  // namespace vayl
