#include "engine/io/write/sink_adapter.h"

#include <fmt/format.h>

#include "engine/core/core_error.h"

namespace vayl {
namespace {

class StaticAdapter final : public AcceptedSinkAdapter {
 public:
  StaticAdapter(std::string_view name, std::vector<WriteMode> modes)
      : name_(name), modes_(std::move(modes)), storages_{"local", "s3", "gcs", "adls"} {}
  std::string_view format_name() const override { return name_; }
  const std::vector<WriteMode>& supported_write_modes() const override { return modes_; }
  const std::vector<std::string>& supported_storage_types() const override { return storages_; }

 private:
  std::string_view name_;
  std::vector<WriteMode> modes_;
  std::vector<std::string> storages_;
};

}  // namespace

Result<const AcceptedSinkAdapter*> accepted_sink_adapter(std::string_view format) {
  static const StaticAdapter parquet("parquet", {WriteMode::Overwrite, WriteMode::Append});
  static const StaticAdapter delta("delta", {WriteMode::Overwrite, WriteMode::Append,
                                             WriteMode::MergeScd1, WriteMode::MergeScd2});
  static const StaticAdapter iceberg("iceberg", {WriteMode::Overwrite, WriteMode::Append});
  if (format == "parquet") return static_cast<const AcceptedSinkAdapter*>(&parquet);
  if (format == "delta") return static_cast<const AcceptedSinkAdapter*>(&delta);
  if (format == "iceberg") return static_cast<const AcceptedSinkAdapter*>(&iceberg);
  if (format == "duckdb") {
    return core_config(
        "accepted sink format duckdb is not available in this build (install the DuckDB companion module)");
  }
  return core_config(fmt::format("unsupported accepted sink format: {}", format));
}

}  // namespace vayl
