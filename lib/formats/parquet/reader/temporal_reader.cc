// Times of day and timestamps: INT32/INT64 in the stored unit, and the legacy INT96 timestamps
// (nanoseconds of the day, then the Julian day number).
#include "lib/formats/parquet/reader/column_readers.h"

namespace vayl::parquet::reader_detail {
namespace {

constexpr int64_t kJulianEpochDay = 2440588;  // Julian day number of 1970-01-01
constexpr int64_t kNanosPerDay = 86400LL * 1000000000LL;

// Multiplier from the stored time-of-day unit to nanoseconds.
int64_t time_scale(const SchemaElement& e) {
  if (e.logical.kind == LogicalType::Kind::Time) {
    switch (e.logical.unit) {
      case LogicalTimeUnit::Millis: return 1000000;
      case LogicalTimeUnit::Micros: return 1000;
      case LogicalTimeUnit::Nanos: return 1;
    }
  }
  return *e.type == PhysicalType::Int32 ? 1000000 : 1000;
}

}  // namespace

int64_t temporal_value(const PhysicalValues& v, const SchemaElement& e, const frame::DataType& type, int64_t k) {
  if (*e.type == PhysicalType::Int96) {
    const uint8_t* p = v.fixed.data() + size_t(k) * 12;
    int64_t nanos;
    int32_t day;
    std::memcpy(&nanos, p, 8);
    std::memcpy(&day, p + 8, 4);
    return int64_t(uint64_t(int64_t(day) - kJulianEpochDay) * uint64_t(kNanosPerDay) + uint64_t(nanos));
  }
  int64_t raw = *e.type == PhysicalType::Int32 ? fixed_at<int32_t>(v, k) : fixed_at<int64_t>(v, k);
  if (type.id == frame::TypeId::Time) return int64_t(uint64_t(raw) * uint64_t(time_scale(e)));
  return raw;
}

Result<frame::Column> read_temporal(LeafChunk&& chunk, const SchemaElement& e, const frame::DataType& type,
                                    int16_t max_def, int64_t rows) {
  int64_t nulls = 0;
  auto validity = validity_from_def(chunk, max_def, rows, &nulls);
  const PhysicalValues& v = chunk.values;
  if (*e.type == PhysicalType::Int64 && type.id == frame::TypeId::Datetime && !validity) {
    return frame::Column(type, rows, 0, nullptr, std::make_shared<const frame::Buffer>(std::move(chunk.values.fixed)));
  }
  auto values = scatter<int64_t>(chunk, max_def, rows, [&](int64_t k) { return temporal_value(v, e, type, k); });
  return frame::Column(type, rows, nulls, validity, values);
}

}  // namespace vayl::parquet::reader_detail
