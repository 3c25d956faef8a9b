#include "lib/formats/parquet/reader.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "lib/base/parallel.h"
#include "lib/formats/parquet/column_chunk.h"
#include "lib/formats/parquet/reader/column_readers.h"
#include "lib/frame/compute.h"

namespace vayl::parquet {
namespace {

constexpr int64_t kMaxFooterBytes = int64_t(1) << 29;

Error file_error(std::string_view what) { return Error::message(std::string(what)); }

// Byte range of a column chunk, checked against the data area of the file.
Result<std::pair<int64_t, int64_t>> chunk_range(const ColumnMetaData& m, int64_t data_end) {
  int64_t start = m.data_page_offset;
  if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < start) {
    start = *m.dictionary_page_offset;
  }
  int64_t len = m.total_compressed_size;
  if (start < 4 || len < 0 || start > data_end || len > data_end - start) {
    return file_error("parquet column chunk lies outside the file");
  }
  return std::make_pair(start, len);
}

}  // namespace

Result<std::unique_ptr<ParquetReader>> ParquetReader::open(const std::filesystem::path& path) {
  VAYL_ASSIGN_OR_RETURN(auto source, open_file_source(path));
  return open(std::move(source));
}

Result<std::unique_ptr<ParquetReader>> ParquetReader::open(std::shared_ptr<ByteSource> source) {
  int64_t size = source->size();
  if (size < 12) return file_error("not a parquet file: too short");
  uint8_t head[4], tail[8];
  VAYL_TRY(source->read_at(0, 4, head));
  VAYL_TRY(source->read_at(size - 8, 8, tail));
  if (std::memcmp(tail + 4, "PARE", 4) == 0) return file_error("encrypted parquet files are not supported");
  if (std::memcmp(head, "PAR1", 4) != 0 || std::memcmp(tail + 4, "PAR1", 4) != 0) {
    return file_error("not a parquet file: bad magic bytes");
  }
  uint32_t footer_len;
  std::memcpy(&footer_len, tail, 4);
  if (int64_t(footer_len) > size - 12) return file_error("parquet footer is truncated or its length is damaged");
  if (int64_t(footer_len) > kMaxFooterBytes) return file_error("parquet footer is larger than the supported size");
  std::vector<uint8_t> footer(footer_len);
  int64_t footer_start = size - 8 - int64_t(footer_len);
  VAYL_TRY(source->read_at(footer_start, footer_len, footer.data()));

  std::unique_ptr<ParquetReader> r(new ParquetReader());
  r->source_ = std::move(source);
  r->data_end_ = footer_start;
  auto meta = decode_file_metadata(footer);
  if (!meta.ok()) return file_error("parquet footer is damaged: " + meta.error().display());
  r->meta_ = std::move(meta).value();
  if (r->meta_.encrypted) return file_error("encrypted parquet files are not supported");
  VAYL_ASSIGN_OR_RETURN(r->schema_, Schema::build(r->meta_.schema));
  if (r->meta_.num_rows < 0) return file_error("parquet footer has a negative row count");

  // Every row group must describe every leaf, in schema order, with sane counts.
  const auto& leaves = r->schema_.leaves();
  int64_t rows = 0;
  for (const RowGroup& g : r->meta_.row_groups) {
    if (g.columns.size() != leaves.size()) return file_error("parquet row group does not match the schema");
    if (g.num_rows < 0 || g.num_rows > r->meta_.num_rows - rows) {
      return file_error("parquet row group row counts are damaged");
    }
    rows += g.num_rows;
    for (size_t i = 0; i < leaves.size(); ++i) {
      const ColumnChunk& c = g.columns[i];
      if (c.encrypted) return file_error("encrypted parquet columns are not supported");
      if (c.file_path) return file_error("parquet column chunks in other files are not supported");
      if (!c.meta_data) return file_error("parquet column chunk lacks its metadata");
      const SchemaElement& e = *r->schema_.node(leaves[i]).element;
      if (c.meta_data->type != *e.type) return file_error("parquet column chunk type does not match the schema");
      if (c.meta_data->num_values < 0) return file_error("parquet column chunk has a negative value count");
      VAYL_TRY(chunk_range(*c.meta_data, r->data_end_));
    }
  }
  if (rows != r->meta_.num_rows) return file_error("parquet row group row counts disagree with the file");
  return r;
}

std::vector<std::string> ParquetReader::column_names() const {
  std::vector<std::string> names;
  for (const auto& f : schema_.fields()) names.push_back(f.name);
  return names;
}

Result<std::vector<size_t>> ParquetReader::resolve(const std::optional<std::vector<std::string>>& columns) const {
  std::vector<size_t> out;
  const auto& fields = schema_.fields();
  if (!columns) {
    for (size_t i = 0; i < fields.size(); ++i) out.push_back(i);
    return out;
  }
  for (const auto& name : *columns) {
    size_t i = 0;
    while (i < fields.size() && fields[i].name != name) ++i;
    if (i == fields.size()) return file_error(fmt::format("parquet file has no column {}", name));
    out.push_back(i);
  }
  return out;
}

Result<LeafChunk> ParquetReader::read_leaf(int row_group, int leaf, bool nested, uint8_t* fixed_out) const {
  const RowGroup& g = meta_.row_groups[size_t(row_group)];
  const SchemaNode& node = schema_.node(schema_.leaves()[size_t(leaf)]);
  const ColumnMetaData& m = *g.columns[size_t(leaf)].meta_data;
  VAYL_ASSIGN_OR_RETURN(auto range, chunk_range(m, data_end_));
  // One buffer per worker for the chunk's raw bytes, kept between chunks.
  thread_local std::vector<uint8_t> bytes;
  bytes.resize(size_t(range.second));
  VAYL_TRY(source_->read_at(range.first, range.second, bytes.data()));
  LeafDescriptor d;
  d.type = *node.element->type;
  d.type_length = node.element->type_length.value_or(0);
  d.max_def = node.def_level;
  d.max_rep = node.rep_level;
  int64_t expected = nested ? m.num_values : g.num_rows;
  auto chunk = decode_column_chunk(bytes, m, d, expected, fixed_out);
  if (bytes.capacity() > (size_t(16) << 20)) std::vector<uint8_t>().swap(bytes);
  return chunk;
}

Result<frame::Column> ParquetReader::read_field(int row_group, const TopField& field) const {
  const RowGroup& g = meta_.row_groups[size_t(row_group)];
  std::vector<LeafChunk> chunks;
  for (int k = 0; k < field.leaf_count; ++k) {
    VAYL_ASSIGN_OR_RETURN(LeafChunk chunk, read_leaf(row_group, field.first_leaf + k, field.nested, nullptr));
    chunks.push_back(std::move(chunk));
  }
  if (!field.nested) {
    const SchemaNode& node = schema_.node(field.node);
    return read_flat_column(std::move(chunks[0]), *node.element, field.type, node.def_level, g.num_rows);
  }
  return read_nested_column(schema_, field, chunks, g.num_rows);
}

Result<int64_t> ParquetReader::place_field(int row_group, const TopField& field, const Placement& at) const {
  const RowGroup& g = meta_.row_groups[size_t(row_group)];
  const SchemaNode& node = schema_.node(field.node);
  uint8_t* direct = decodes_in_place(*node.element, field.type) ? at.values : nullptr;
  VAYL_ASSIGN_OR_RETURN(LeafChunk chunk, read_leaf(row_group, field.first_leaf, false, direct));
  return place_flat_column(std::move(chunk), *node.element, field.type, node.def_level, g.num_rows, at);
}

Result<frame::Frame> ParquetReader::read_groups(const std::vector<int>& groups,
                                                const std::vector<size_t>& fields) const {
  const auto& all = schema_.fields();
  size_t nf = fields.size(), ng = groups.size();
  std::vector<int64_t> start(ng + 1, 0);
  bool aligned = true;
  for (size_t gi = 0; gi < ng; ++gi) {
    aligned = aligned && start[gi] % 8 == 0;
    start[gi + 1] = start[gi] + meta_.row_groups[size_t(groups[gi])].num_rows;
  }
  const int64_t total = start[ng];

  // A flat fixed-width field of several row groups is decoded straight into its joined buffers
  // when every group starts on a bitmap byte; any other field is read per group and joined after.
  struct Joined {
    bool placed = false;
    frame::Buffer values, validity;
  };
  std::vector<Joined> joined_buffers(nf);
  for (size_t fi = 0; fi < nf; ++fi) {
    const TopField& f = all[fields[fi]];
    if (ng < 2 || !aligned || f.nested || !placeable(f.type)) continue;
    Joined& j = joined_buffers[fi];
    j.placed = true;
    j.values = frame::Buffer(size_t(total) * size_t(f.type.byte_width()), false);
    if (schema_.node(f.node).def_level > 0) j.validity = frame::Buffer(size_t((total + 7) / 8), true);
  }

  std::vector<std::optional<Result<frame::Column>>> parts(nf * ng);
  std::vector<std::optional<Result<int64_t>>> placed_nulls(nf * ng);
  parallel_for(int64_t(nf * ng), 1, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      size_t gi = size_t(t) / nf, fi = size_t(t) % nf;
      const TopField& f = all[fields[fi]];
      Joined& j = joined_buffers[fi];
      // Memory exhaustion is not a damaged file: std::bad_alloc leaves the read for the caller.
      if (j.placed) {
        Placement at;
        at.values = j.values.data() + size_t(start[gi]) * size_t(f.type.byte_width());
        at.validity = j.validity.size() ? j.validity.data() + start[gi] / 8 : nullptr;
        placed_nulls[size_t(t)].emplace(place_field(groups[gi], f, at));
      } else {
        parts[size_t(t)].emplace(read_field(groups[gi], f));
      }
    }
  });
  // First error in field order, then the columns of every field joined (in parallel) across the
  // row groups.
  for (size_t fi = 0; fi < nf; ++fi) {
    for (size_t gi = 0; gi < ng; ++gi) {
      if (joined_buffers[fi].placed) {
        auto& p = *placed_nulls[gi * nf + fi];
        if (!p.ok()) return p.take_error();
      } else {
        auto& p = *parts[gi * nf + fi];
        if (!p.ok()) return p.take_error();
      }
    }
  }
  std::vector<std::string> names;
  std::vector<std::optional<Result<frame::Column>>> joined(nf);
  parallel_for(int64_t(nf), 1, [&](int64_t begin, int64_t end) {
    for (int64_t fi = begin; fi < end; ++fi) {
      const TopField& f = all[fields[size_t(fi)]];
      Joined& j = joined_buffers[size_t(fi)];
      if (j.placed) {
        int64_t nulls = 0;
        for (size_t gi = 0; gi < ng; ++gi) nulls += **placed_nulls[gi * nf + size_t(fi)];
        std::shared_ptr<const frame::Buffer> validity;
        if (nulls > 0) validity = std::make_shared<const frame::Buffer>(std::move(j.validity));
        joined[size_t(fi)].emplace(frame::Column(f.type, total, nulls, std::move(validity),
                                                 std::make_shared<const frame::Buffer>(std::move(j.values))));
        continue;
      }
      std::vector<frame::Column> pieces;
      for (size_t gi = 0; gi < ng; ++gi) pieces.push_back(std::move(*parts[gi * nf + size_t(fi)]).value());
      if (pieces.empty()) {
        joined[size_t(fi)].emplace(frame::ColumnBuilder(f.type).finish());
      } else if (pieces.size() == 1) {
        joined[size_t(fi)].emplace(std::move(pieces[0]));
      } else {
        joined[size_t(fi)].emplace(frame::concat(pieces));
      }
    }
  });
  std::vector<frame::Column> columns;
  for (size_t fi = 0; fi < nf; ++fi) {
    auto& c = *joined[fi];
    if (!c.ok()) return c.take_error();
    names.push_back(all[fields[fi]].name);
    columns.push_back(std::move(c).value());
  }
  if (nf == 0) {
    int64_t rows = 0;
    for (int g : groups) rows += meta_.row_groups[size_t(g)].num_rows;
    return frame::Frame::with_rows(rows);
  }
  return frame::Frame::make(std::move(names), std::move(columns));
}

Result<frame::Frame> ParquetReader::read(const std::optional<std::vector<std::string>>& columns) const {
  VAYL_ASSIGN_OR_RETURN(auto fields, resolve(columns));
  std::vector<int> groups;
  for (int g = 0; g < num_row_groups(); ++g) groups.push_back(g);
  return read_groups(groups, fields);
}

Result<frame::Frame> ParquetReader::read_row_group(int row_group,
                                                   const std::optional<std::vector<std::string>>& columns) const {
  VAYL_ASSIGN_OR_RETURN(auto fields, resolve(columns));
  return read_groups({row_group}, fields);
}

Result<frame::Frame> ParquetReader::read_row_groups(int first, int last,
                                                    const std::optional<std::vector<std::string>>& columns) const {
  VAYL_ASSIGN_OR_RETURN(auto fields, resolve(columns));
  std::vector<int> groups;
  for (int g = first; g < last; ++g) groups.push_back(g);
  return read_groups(groups, fields);
}

Status ParquetReader::first_read_error(int first, const std::optional<std::vector<std::string>>& columns) const {
  VAYL_ASSIGN_OR_RETURN(auto fields, resolve(columns));
  for (size_t field : fields) {
    for (int g = first; g < num_row_groups(); ++g) {
      auto read = read_groups({g}, {field});
      if (!read.ok()) return read.take_error();
    }
  }
  return ok_status();
}

std::vector<std::optional<int32_t>> ParquetReader::field_ids() const {
  std::vector<std::optional<int32_t>> ids;
  for (const auto& f : schema_.fields()) ids.push_back(f.field_id);
  return ids;
}

ColumnStatistics ParquetReader::leaf_statistics(int row_group, int leaf) const {
  const RowGroup& g = meta_.row_groups[size_t(row_group)];
  if (size_t(leaf) >= g.columns.size() || !g.columns[size_t(leaf)].meta_data) return {};
  int order = meta_.column_orders.empty() ? -1
              : size_t(leaf) < meta_.column_orders.size() ? meta_.column_orders[size_t(leaf)]
                                                           : 0;
  const SchemaElement& e = *schema_.node(schema_.leaves()[size_t(leaf)]).element;
  return typed_statistics(e, *g.columns[size_t(leaf)].meta_data, order);
}

std::vector<std::optional<ColumnStatistics>> ParquetReader::column_statistics() const {
  std::vector<std::optional<ColumnStatistics>> out;
  for (const TopField& f : schema_.fields()) {
    if (f.nested) {
      out.emplace_back();
      continue;
    }
    std::vector<ColumnStatistics> chunks;
    for (int g = 0; g < num_row_groups(); ++g) chunks.push_back(leaf_statistics(g, f.first_leaf));
    out.push_back(merge_statistics(chunks));
  }
  return out;
}

Result<std::vector<std::string>> read_parquet_column_names(const std::filesystem::path& path) {
  VAYL_ASSIGN_OR_RETURN(auto reader, ParquetReader::open(path));
  return reader->column_names();
}

Result<frame::Frame> read_parquet(const std::filesystem::path& path, const std::optional<std::vector<std::string>>& columns) {
  VAYL_ASSIGN_OR_RETURN(auto reader, ParquetReader::open(path));
  return reader->read(columns);
}

}  // namespace vayl::parquet
