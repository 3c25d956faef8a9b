// Command-line helper of the Parquet interoperability tests (parquet_interop_test.py):
//
//   parquet_tool write-sample <path> <rows> <codec> <dict 0|1> [row_group_size]
//       writes the deterministic sample frame (every frame type, nulls) with our writer
//   parquet_tool sql <path> <table>
//       reads <path> with our reader and prints SQL statements, one per line, that create
//       <table> with the frame's types and insert every row as literals, for DuckDB to compare
//   parquet_tool sample-sql <rows> <table>
//       the same statements for the sample frame itself, without any Parquet in between
//   parquet_tool rewrite <in> <out> <codec>
//       reads <in> with our reader and writes it again with our writer
//   parquet_tool compare-sample <path> <rows>
//       reads <path> and checks that it holds the sample frame (exit 1 with the first difference)
//   parquet_tool dump <path>
//       prints every row as a JSON object of the frame's text forms (null stays null)
//   parquet_tool types <path>
//       prints the frame type of every column, one per line
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "lib/formats/parquet/reader.h"
#include "lib/formats/parquet/writer.h"
#include "lib/frame/compute.h"

using namespace vayl;
using frame::Column;
using frame::ColumnBuilder;
using frame::DataType;
using frame::Frame;
using frame::TimeUnit;
using frame::TypeId;

namespace {

int fail(const std::string& msg) {
  std::cerr << msg << "\n";
  return 2;
}

bool parse_codec(const std::string& s, parquet::CompressionCodec* c) {
  if (s == "uncompressed") *c = parquet::CompressionCodec::Uncompressed;
  else if (s == "snappy") *c = parquet::CompressionCodec::Snappy;
  else if (s == "gzip") *c = parquet::CompressionCodec::Gzip;
  else if (s == "zstd") *c = parquet::CompressionCodec::Zstd;
  else return false;
  return true;
}

// Deterministic frame of every type. Values stay inside what every reader represents: dates and
// datetimes within 1900..2100, times within a day.
Frame sample_frame(int64_t rows) {
  std::mt19937_64 rng(20240601);
  std::vector<std::pair<std::string, DataType>> cols = {
      {"id", DataType::int64()},
      {"b", DataType::boolean()},
      {"i8", DataType::int8()},
      {"i16", DataType::int16()},
      {"i32", DataType::int32()},
      {"i64", DataType::int64()},
      {"u8", DataType::uint8()},
      {"u16", DataType::uint16()},
      {"u32", DataType::uint32()},
      {"u64", DataType::uint64()},
      {"f32", DataType::float32()},
      {"f64", DataType::float64()},
      {"s_dict", DataType::text()},
      {"s_plain", DataType::text()},
      {"bin", DataType::binary()},
      {"d", DataType::date()},
      {"t", DataType::time()},
      {"ts_ms", DataType::datetime(TimeUnit::Milli)},
      {"ts_us", DataType::datetime(TimeUnit::Micro)},
      {"ts_ns", DataType::datetime(TimeUnit::Nano)},
      {"ts_utc", DataType::datetime(TimeUnit::Micro, "UTC")},
      {"dec9", DataType::decimal(9, 2)},
      {"dec18", DataType::decimal(18, 6)},
      {"dec38", DataType::decimal(38, 10)},
  };
  std::vector<std::string> names;
  std::vector<Column> columns;
  for (size_t c = 0; c < cols.size(); ++c) {
    const DataType& t = cols[c].second;
    ColumnBuilder b(t, rows);
    for (int64_t i = 0; i < rows; ++i) {
      uint64_t r = rng();
      if (c > 0 && (i * 7 + int64_t(c)) % 11 == 0) {
        b.append_null();
        continue;
      }
      bool small = i % 4 != 0;  // mostly few distinct values, some wide ones
      switch (t.id) {
        case TypeId::Boolean: b.append_bool(r & 1); break;
        case TypeId::Int8: b.append_value<int8_t>(int8_t(r)); break;
        case TypeId::Int16: b.append_value<int16_t>(small ? int16_t(r % 5) : int16_t(r)); break;
        case TypeId::Int32: b.append_value<int32_t>(int32_t(r)); break;
        case TypeId::Int64: b.append_value<int64_t>(c == 0 ? i : int64_t(r)); break;
        case TypeId::UInt8: b.append_value<uint8_t>(uint8_t(r)); break;
        case TypeId::UInt16: b.append_value<uint16_t>(uint16_t(r)); break;
        case TypeId::UInt32: b.append_value<uint32_t>(uint32_t(r)); break;
        case TypeId::UInt64: b.append_value<uint64_t>(r); break;
        case TypeId::Float32: b.append_value<float>(small ? 0.1f * float(r % 9) : float(int32_t(r)) / 7.0f); break;
        case TypeId::Float64: b.append_value<double>(small ? 2.5 : double(int64_t(r)) / 1e7); break;
        case TypeId::Text:
          if (c == 12) {
            static const char* words[] = {"alpha", "b\xc3\xa9ta", "it's", "", "line\nbreak", "\xe2\x82\xac uro"};
            b.append_text(words[r % 6]);
          } else {
            b.append_text(fmt::format("row {} value {:x}", i, r));
          }
          break;
        case TypeId::Binary: {
          std::string s = fmt::format("{:x}", r);
          s.push_back('\0');
          s.push_back(char(0xFF));
          b.append_text(s);
          break;
        }
        case TypeId::Date: b.append_value<int32_t>(int32_t(r % 73000) - 25000); break;
        case TypeId::Time: b.append_value<int64_t>(int64_t(r % 86400000000000ull) / 1000 * 1000); break;
        case TypeId::Datetime: {
          int64_t seconds = int64_t(r % 4000000000ull) - 2000000000;
          int64_t per = t.unit == TimeUnit::Milli ? 1000 : t.unit == TimeUnit::Micro ? 1000000 : 1000000000;
          b.append_value<int64_t>(seconds * per + int64_t(r >> 40) % per);
          break;
        }
        case TypeId::Decimal: {
          frame::int128 v = frame::int128(r % 1000000000ull);
          if (t.precision == 18) v = frame::int128(r % 1000000000000000000ull);
          if (t.precision == 38) v = frame::int128(r) * frame::int128(r >> 3) + 12345;
          if (r & 1) v = -v;
          b.append_value<frame::int128>(v);
          break;
        }
        default: b.append_null();
      }
    }
    names.push_back(cols[c].first);
    columns.push_back(b.finish());
  }
  return Frame(names, columns);
}

std::string sql_type(const DataType& t) {
  switch (t.id) {
    case TypeId::Null: return "INTEGER";
    case TypeId::Boolean: return "BOOLEAN";
    case TypeId::Int8: return "TINYINT";
    case TypeId::Int16: return "SMALLINT";
    case TypeId::Int32: return "INTEGER";
    case TypeId::Int64: return "BIGINT";
    case TypeId::UInt8: return "UTINYINT";
    case TypeId::UInt16: return "USMALLINT";
    case TypeId::UInt32: return "UINTEGER";
    case TypeId::UInt64: return "UBIGINT";
    case TypeId::Float32: return "FLOAT";
    case TypeId::Float64: return "DOUBLE";
    case TypeId::Text: return "VARCHAR";
    case TypeId::Binary: return "BLOB";
    case TypeId::Date: return "DATE";
    case TypeId::Time: return "TIME_NS";
    case TypeId::Datetime:
      if (!t.tz.empty()) return "TIMESTAMPTZ";
      return t.unit == TimeUnit::Milli ? "TIMESTAMP_MS" : t.unit == TimeUnit::Micro ? "TIMESTAMP" : "TIMESTAMP_NS";
    case TypeId::Decimal: return fmt::format("DECIMAL({}, {})", t.precision, t.scale);
  }
  return "VARCHAR";
}

std::string sql_literal(const Column& c, int64_t i) {
  if (c.is_null(i)) return "NULL";
  std::string body;
  if (c.type().id == TypeId::Binary) {
    std::string_view s = c.text(i);
    for (unsigned char ch : s) body += fmt::format("\\x{:02X}", unsigned(ch));
  } else {
    body = *frame::value_to_text(c, i);
  }
  std::string q = "'";
  for (char ch : body) {
    if (ch == '\'') q += "''";
    else q.push_back(ch);
  }
  q += "'";
  if (c.type().id == TypeId::Datetime && !c.type().tz.empty()) q = "'" + body + "+00'";
  return q + "::" + sql_type(c.type());
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(char(ch));
    } else if (ch < 0x20) {
      out += fmt::format("\\u{:04x}", unsigned(ch));
    } else {
      out.push_back(char(ch));
    }
  }
  return out + "\"";
}

Result<Frame> read(const std::string& path) { return parquet::read_parquet(path); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: parquet_tool <command> <path> ...");
  std::string cmd = argv[1], path = argv[2];
  if (cmd == "write-sample" && argc >= 6) {
    parquet::WriterOptions o;
    if (!parse_codec(argv[4], &o.compression)) return fail("bad codec");
    o.dictionary = std::string(argv[5]) == "1";
    if (argc >= 7) o.row_group_size = std::stoll(argv[6]);
    auto st = parquet::write_parquet(sample_frame(std::stoll(argv[3])), path, o);
    if (!st.ok()) return fail(st.error().display());
    return 0;
  }
  if (cmd == "rewrite" && argc >= 5) {
    parquet::WriterOptions o;
    if (!parse_codec(argv[4], &o.compression)) return fail("bad codec");
    auto f = read(path);
    if (!f.ok()) return fail(f.error().display());
    auto st = parquet::write_parquet(*f, argv[3], o);
    if (!st.ok()) return fail(st.error().display());
    return 0;
  }
  Result<Frame> f = Frame();
  if (cmd == "sample-sql") {
    f = sample_frame(std::stoll(path));  // the second argument is the row count
  } else {
    f = read(path);
  }
  if (!f.ok()) return fail(f.error().display());
  if ((cmd == "sql" || cmd == "sample-sql") && argc >= 4) {
    std::string table = argv[3];
    std::string create = "CREATE TABLE " + table + " (";
    for (size_t c = 0; c < f->num_columns(); ++c) {
      if (c) create += ", ";
      create += "\"" + f->name(c) + "\" " + sql_type(f->column(c).type());
    }
    std::cout << json_string(create + ")") << "\n";
    const int64_t per_statement = 50;
    for (int64_t a = 0; a < f->num_rows(); a += per_statement) {
      std::string ins = "INSERT INTO " + table + " VALUES ";
      for (int64_t i = a; i < std::min(f->num_rows(), a + per_statement); ++i) {
        if (i > a) ins += ", ";
        ins += "(";
        for (size_t c = 0; c < f->num_columns(); ++c) {
          if (c) ins += ", ";
          ins += sql_literal(f->column(c), i);
        }
        ins += ")";
      }
      std::cout << json_string(ins) << "\n";  // one JSON string per statement
    }
    return 0;
  }
  if (cmd == "compare-sample" && argc >= 4) {
    Frame want = sample_frame(std::stoll(argv[3]));
    if (f->names() != want.names()) return fail("column names differ");
    if (f->num_rows() != want.num_rows()) return fail("row counts differ");
    for (size_t c = 0; c < want.num_columns(); ++c) {
      Column a = want.column(c);
      const Column& b = f->column(c);
      if (!(a.type() == b.type())) {
        // Another writer may widen a type (milliseconds to microseconds): compare in the read type.
        auto cast = frame::cast(a, b.type());
        if (!cast.ok()) {
          return fail(fmt::format("column {}: type {} read as {}", want.name(c), a.type().to_string(),
                                  b.type().to_string()));
        }
        a = *cast;
      }
      for (int64_t i = 0; i < want.num_rows(); ++i) {
        if (!frame::values_equal(a, i, b, i)) {
          return fail(fmt::format("column {} row {}: {} read as {}", want.name(c), i,
                                  frame::value_to_text(a, i).value_or("null"),
                                  frame::value_to_text(b, i).value_or("null")));
        }
      }
    }
    return 0;
  }
  if (cmd == "dump") {
    for (int64_t i = 0; i < f->num_rows(); ++i) {
      std::string line = "{";
      for (size_t c = 0; c < f->num_columns(); ++c) {
        if (c) line += ", ";
        auto v = frame::value_to_text(f->column(c), i);
        line += json_string(f->name(c)) + ": " + (v ? json_string(*v) : "null");
      }
      std::cout << line << "}\n";
    }
    return 0;
  }
  if (cmd == "types") {
    for (size_t c = 0; c < f->num_columns(); ++c) std::cout << f->name(c) << " " << f->column(c).type().to_string() << "\n";
    return 0;
  }
  return fail("unknown command " + cmd);
}
