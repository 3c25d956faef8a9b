#include "engine/io/write/output_writers.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "engine/core/core_error.h"
#include "lib/base/file.h"
#include "lib/formats/csv/writer.h"
#include "lib/formats/json/writer.h"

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
  VAYL_TRY(copy_file_replacing(source, destination));
  return destination;
}

Result<std::filesystem::path> write_rejected_csv(const frame::Frame& rows,
                                                 const std::filesystem::path& destination) {
  VAYL_TRY(create_parent_dirs(destination));
  std::string text;
  csv::CsvWriteOptions options;
  options.nanosecond_times = true;
  csv::write_csv(rows, options, text);
  const std::filesystem::path tmp = temporary_sibling(destination);
  std::FILE* f = open_file(tmp, "wbx");
  if (f == nullptr) return Error::io(errno);
  errno = 0;
  bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size();
  written = std::fflush(f) == 0 && written;
  const int err = errno != 0 ? errno : EIO;
  written = std::fclose(f) == 0 && written;
  if (!written) {
    remove_quietly(tmp);
    return core_io(fmt::format("rejected csv write failed: {}", std::error_code(err, std::generic_category()).message()));
  }
  Status renamed = rename_replacing(tmp, destination);
  if (!renamed.ok()) {
    remove_quietly(tmp);
    return renamed.take_error();
  }
  return destination;
}

namespace {

// Writes the array of each(row, text) call of `entries`.
template <class Each>
Result<std::filesystem::path> write_row_errors_array(const std::filesystem::path& destination, Each&& entries) {
  VAYL_TRY(create_parent_dirs(destination));
  // Each errors text is already one rendered JSON value and goes in unchanged.
  json::Writer w(json::Layout::kCompact);
  w.begin_array();
  entries([&w](uint64_t row, const std::string& errors) {
    w.begin_object().field_uint("row_index", row).key("errors").raw(errors).end_object();
  });
  w.end_array();
  VAYL_ASSIGN_OR_RETURN(std::string text, std::move(w).finish());
  VAYL_TRY(write_file_replacing(destination, text));
  return destination;
}

}  // namespace

Result<std::filesystem::path> write_row_errors_json(const std::filesystem::path& destination,
                                                    const std::vector<std::optional<std::string>>& errors) {
  return write_row_errors_array(destination, [&errors](auto&& emit) {
    for (size_t i = 0; i < errors.size(); ++i) {
      if (errors[i]) emit(i, *errors[i]);
    }
  });
}

Result<std::filesystem::path> write_row_errors_json(const std::filesystem::path& destination,
                                                    const SparseRowErrors& errors) {
  return write_row_errors_array(destination, [&errors](auto&& emit) {
    for (const RowErrorsEntry& e : errors) emit(e.row, e.errors);
  });
}

}  // namespace vayl
