#include "lib/formats/parquet/reader.h"

#include <algorithm>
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

// The most bytes a read sizes up front, from the footer's claims, for the values of column chunks
// that hold `stored` bytes: a multiple of those and some slack. A footer that claims more rows or
// bytes than its chunks hold thus sizes no memory for them; the decode, which grows its buffers
// as values really come, then fails on the missing pages.
uint64_t sizing_limit(uint64_t stored) { return stored * 64 + (uint64_t(16) << 20); }

// The stored bytes of leaf `leaf` in the given row groups.
uint64_t stored_bytes(const FileMetaData& meta, const std::vector<int>& groups, size_t first, size_t last, int leaf) {
  uint64_t stored = 0;
  for (size_t gi = first; gi < last; ++gi) {
    const ColumnMetaData& m = *meta.row_groups[size_t(groups[gi])].columns[size_t(leaf)].meta_data;
    stored += uint64_t(std::max<int64_t>(0, m.total_compressed_size));
  }
  return stored;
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

LeafDescriptor ParquetReader::leaf_descriptor(int leaf) const {
  const SchemaNode& node = schema_.node(schema_.leaves()[size_t(leaf)]);
  LeafDescriptor d;
  d.type = *node.element->type;
  d.type_length = node.element->type_length.value_or(0);
  d.max_def = node.def_level;
  d.max_rep = node.rep_level;
  return d;
}

Status ParquetReader::append_leaf(int row_group, int leaf, int64_t expected, LeafChunk& chunk) const {
  const ColumnMetaData& m = *meta_.row_groups[size_t(row_group)].columns[size_t(leaf)].meta_data;
  VAYL_ASSIGN_OR_RETURN(auto range, chunk_range(m, data_end_));
  // One room per worker for the chunk's raw bytes, kept between chunks and never cleared (the
  // read fills it); a very large one is released after its chunk.
  thread_local ReusedBytes bytes;
  uint8_t* room = bytes.room(size_t(range.second));
  Status read = source_->read_at(range.first, range.second, room);
  if (read.ok()) {
    read = append_column_chunk(std::span<const uint8_t>(room, size_t(range.second)), m, leaf_descriptor(leaf), expected,
                               chunk);
  }
  bytes.trim(size_t(16) << 20);
  return read;
}

Result<LeafChunk> ParquetReader::read_leaf(int row_group, int leaf, bool nested) const {
  const RowGroup& g = meta_.row_groups[size_t(row_group)];
  int64_t expected = nested ? g.columns[size_t(leaf)].meta_data->num_values : g.num_rows;
  LeafChunk chunk = empty_leaf_chunk(leaf_descriptor(leaf));
  VAYL_TRY(append_leaf(row_group, leaf, expected, chunk));
  return chunk;
}

Result<frame::Column> ParquetReader::read_nested_field(int row_group, const TopField& field) const {
  const RowGroup& g = meta_.row_groups[size_t(row_group)];
  std::vector<LeafChunk> chunks;
  for (int k = 0; k < field.leaf_count; ++k) {
    VAYL_ASSIGN_OR_RETURN(LeafChunk chunk, read_leaf(row_group, field.first_leaf + k, true));
    chunks.push_back(std::move(chunk));
  }
  return read_nested_column(schema_, field, chunks, g.num_rows);
}

Result<LeafChunk> ParquetReader::read_flat_run(const std::vector<int>& groups, size_t first, size_t last,
                                               const TopField& field, uint8_t* fixed_out, int64_t rows) const {
  LeafChunk chunk = empty_leaf_chunk(leaf_descriptor(field.first_leaf), fixed_out, rows);
  const int16_t max_def = schema_.node(field.node).def_level;
  if (chunk.values.is_bytes()) {
    // Room for the run's values at once, as the footer gives them (their decoded size, a row
    // count), within the sizing limit of their stored bytes.
    uint64_t decoded = 0;
    for (size_t gi = first; gi < last; ++gi) {
      const ColumnMetaData& m = *meta_.row_groups[size_t(groups[gi])].columns[size_t(field.first_leaf)].meta_data;
      decoded += uint64_t(std::max<int64_t>(0, m.total_uncompressed_size));
    }
    const uint64_t limit = sizing_limit(stored_bytes(meta_, groups, first, last, field.first_leaf));
    chunk.values.data.reserve(size_t(std::min(decoded, limit)));
    // An offset per row at most (there is one more at the start).
    const uint64_t offsets = uint64_t(rows + 1) * sizeof(int64_t);
    if (offsets <= limit) chunk.values.offsets.reserve(size_t(offsets));
  }
  for (size_t gi = first; gi < last; ++gi) {
    const int64_t group_rows = meta_.row_groups[size_t(groups[gi])].num_rows;
    const int64_t levels = chunk.levels, defs = int64_t(chunk.def.size()), values = chunk.values.count;
    Status read = append_leaf(groups[gi], field.first_leaf, group_rows, chunk);
    // Each group's chunk is checked as when it is converted alone.
    if (read.ok() && chunk.levels - levels != group_rows) {
      read = file_error("parquet column chunk holds a different number of rows");
    } else if (read.ok() && max_def > 0 && int64_t(chunk.def.size()) - defs != group_rows) {
      read = file_error("parquet column chunk lacks levels");
    } else if (read.ok() && max_def == 0 && chunk.values.count - values != group_rows) {
      read = file_error("parquet column chunk lacks values");
    }
    if (!read.ok()) {
      // Groups before this one were read: the error their conversion gives (which depends on the
      // field's types alone) comes first, as when every group is read and converted alone.
      if (gi > first) VAYL_TRY(convert_no_rows(field));
      return read.take_error();
    }
  }
  return chunk;
}

Status ParquetReader::convert_no_rows(const TopField& field) const {
  const SchemaNode& node = schema_.node(field.node);
  LeafChunk none = empty_leaf_chunk(leaf_descriptor(field.first_leaf));
  if (placeable(field.type)) {
    VAYL_TRY(place_flat_column(std::move(none), *node.element, field.type, node.def_level, 0, Placement{}));
  } else {
    VAYL_TRY(read_flat_column(std::move(none), *node.element, field.type, node.def_level, 0));
  }
  return ok_status();
}

Result<frame::Frame> ParquetReader::read_groups(const std::vector<int>& groups,
                                                const std::vector<size_t>& fields) const {
  const auto& all = schema_.fields();
  const size_t nf = fields.size(), ng = groups.size();
  std::vector<int64_t> start(ng + 1, 0);
  for (size_t gi = 0; gi < ng; ++gi) start[gi + 1] = start[gi] + meta_.row_groups[size_t(groups[gi])].num_rows;
  const int64_t total = start[ng];

  // A flat field is read in runs of consecutive groups, each run's chunks decoded one after
  // another onto the end of one chunk, so that a run needs no join: one run when the pool is
  // small beside the fields (a morsel's few groups, one thread), more when the groups' tasks are
  // needed to keep the workers busy (a whole file on many threads), the pieces then joined. A
  // nested field is read group by group. A placeable flat field (fixed-width values) goes
  // straight into its final buffers when every run starts on a bitmap byte (or it has no
  // bitmap) and the footer's row counts are plausible for its stored bytes; any other is
  // converted per run.
  const size_t flat_runs = std::clamp<size_t>((size_t(4) * size_t(thread_count()) + nf - 1) / std::max<size_t>(nf, 1),
                                              1, std::max<size_t>(ng, 1));
  struct Joined {
    std::vector<size_t> run_start;  // index of each run's first group, then ng
    bool placed = false;
    frame::Buffer values, validity;
  };
  struct Task {
    size_t fi = 0, run = 0;
  };
  std::vector<Joined> joined_buffers(nf);
  std::vector<Task> tasks;
  for (size_t fi = 0; fi < nf; ++fi) {
    const TopField& f = all[fields[fi]];
    Joined& j = joined_buffers[fi];
    const size_t runs = f.nested ? ng : std::min(flat_runs, ng);
    for (size_t r = 0; r <= runs; ++r) j.run_start.push_back(runs ? r * ng / runs : 0);
    for (size_t r = 0; r < runs; ++r) tasks.push_back({fi, r});
    if (f.nested || !placeable(f.type) || ng == 0) continue;
    const bool has_bitmap = schema_.node(f.node).def_level > 0;
    bool aligned = true;
    for (size_t r = 0; r < runs; ++r) aligned = aligned && start[j.run_start[r]] % 8 == 0;
    if (has_bitmap && !aligned) continue;
    // The joined buffers are sized from the footer's row counts: only within the sizing limit.
    const uint64_t bytes = uint64_t(total) * uint64_t(f.type.byte_width());
    if (bytes > sizing_limit(stored_bytes(meta_, groups, 0, ng, f.first_leaf))) continue;
    j.placed = true;
    j.values = frame::Buffer(size_t(total) * size_t(f.type.byte_width()), false);
    if (has_bitmap) j.validity = frame::Buffer(size_t((total + 7) / 8), true);
  }

  std::vector<std::optional<Result<frame::Column>>> parts(tasks.size());
  std::vector<std::optional<Result<int64_t>>> placed_nulls(tasks.size());
  parallel_for(int64_t(tasks.size()), 1, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      const Task& task = tasks[size_t(t)];
      const TopField& f = all[fields[task.fi]];
      Joined& j = joined_buffers[task.fi];
      const size_t first = j.run_start[task.run], last = j.run_start[task.run + 1];
      const int64_t rows = start[last] - start[first];
      // Memory exhaustion is not a damaged file: std::bad_alloc leaves the read for the caller.
      if (f.nested) {
        parts[size_t(t)].emplace(read_nested_field(groups[first], f));
        continue;
      }
      const SchemaNode& node = schema_.node(f.node);
      if (j.placed) {
        Placement at;
        at.values = j.values.data() + size_t(start[first]) * size_t(f.type.byte_width());
        at.validity = j.validity.size() ? j.validity.data() + start[first] / 8 : nullptr;
        uint8_t* direct = decodes_in_place(*node.element, f.type) ? at.values : nullptr;
        Result<LeafChunk> chunk = read_flat_run(groups, first, last, f, direct, rows);
        if (!chunk.ok()) {
          placed_nulls[size_t(t)].emplace(chunk.take_error());
        } else {
          placed_nulls[size_t(t)].emplace(
              place_flat_column(std::move(chunk).value(), *node.element, f.type, node.def_level, rows, at));
        }
        continue;
      }
      Result<LeafChunk> chunk = read_flat_run(groups, first, last, f, nullptr, rows);
      if (!chunk.ok()) {
        parts[size_t(t)].emplace(chunk.take_error());
      } else {
        parts[size_t(t)].emplace(read_flat_column(std::move(chunk).value(), *node.element, f.type, node.def_level, rows));
      }
    }
  });
  // First error in field order, then in row order; then the columns of every field joined (in
  // parallel) across its runs.
  std::vector<std::vector<size_t>> field_tasks(nf);
  for (size_t t = 0; t < tasks.size(); ++t) field_tasks[tasks[t].fi].push_back(t);
  for (size_t fi = 0; fi < nf; ++fi) {
    for (size_t t : field_tasks[fi]) {
      if (joined_buffers[fi].placed) {
        auto& p = *placed_nulls[t];
        if (!p.ok()) return p.take_error();
      } else {
        auto& p = *parts[t];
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
        for (size_t t : field_tasks[size_t(fi)]) nulls += **placed_nulls[t];
        std::shared_ptr<const frame::Buffer> validity;
        if (nulls > 0) validity = std::make_shared<const frame::Buffer>(std::move(j.validity));
        joined[size_t(fi)].emplace(frame::Column(f.type, total, nulls, std::move(validity),
                                                 std::make_shared<const frame::Buffer>(std::move(j.values))));
        continue;
      }
      std::vector<frame::Column> pieces;
      for (size_t t : field_tasks[size_t(fi)]) pieces.push_back(std::move(*parts[t]).value());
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
  if (nf == 0) return frame::Frame::with_rows(total);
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
