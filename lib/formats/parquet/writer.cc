#include "lib/formats/parquet/writer.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <new>

#include "lib/base/file.h"
#include "lib/base/parallel.h"
#include "lib/formats/parquet/writer/chunk_encoder.h"
#include "lib/formats/parquet/writer/column_writer.h"

namespace vayl::parquet {
namespace {

// Where the encoded file goes: a file or a buffer.
class Output {
 public:
  virtual ~Output() = default;
  virtual Status write(const uint8_t* p, size_t n) = 0;
  int64_t position() const { return pos_; }

 protected:
  int64_t pos_ = 0;
};

class FileOutput final : public Output {
 public:
  explicit FileOutput(std::FILE* f) : f_(f) {}
  ~FileOutput() override {
    if (f_) std::fclose(f_);
  }
  Status write(const uint8_t* p, size_t n) override {
    if (n && std::fwrite(p, 1, n, f_) != n) return Error::io(errno);
    pos_ += int64_t(n);
    return ok_status();
  }
  Status close() {
    std::FILE* f = f_;
    f_ = nullptr;
    if (std::fclose(f) != 0) return Error::io(errno);
    return ok_status();
  }

 private:
  std::FILE* f_;
};

class BufferOutput final : public Output {
 public:
  explicit BufferOutput(std::vector<uint8_t>& out) : out_(out) {}
  Status write(const uint8_t* p, size_t n) override {
    out_.insert(out_.end(), p, p + n);
    pos_ += int64_t(n);
    return ok_status();
  }

 private:
  std::vector<uint8_t>& out_;
};

Status write_frame(const frame::Frame& frame, int64_t first_row, int64_t rows, const WriterOptions& options,
                   Output& out) {
  if (frame.num_columns() == 0) return Error::message("parquet writer needs at least one column");
  if (options.row_group_size <= 0) return Error::message("parquet writer needs a positive row group size");
  if (first_row < 0 || rows < 0 || first_row > frame.num_rows() || rows > frame.num_rows() - first_row) {
    return Error::message("parquet writer row range lies outside the frame");
  }
  VAYL_TRY(writer_detail::writer_codec(options.compression));
  size_t nc = frame.num_columns();

  FileMetaData meta;
  meta.version = 1;
  meta.created_by = options.created_by;
  meta.num_rows = rows;
  meta.type_order_columns = int32_t(nc);
  SchemaElement root;
  root.name = "schema";
  root.num_children = int32_t(nc);
  meta.schema.push_back(root);
  std::vector<SchemaElement> leaves;
  for (size_t c = 0; c < nc; ++c) {
    VAYL_ASSIGN_OR_RETURN(SchemaElement e, leaf_schema(frame.name(c), frame.column(c).type()));
    leaves.push_back(e);
    meta.schema.push_back(std::move(e));
  }

  static const uint8_t kMagic[4] = {'P', 'A', 'R', '1'};
  VAYL_TRY(out.write(kMagic, 4));

  int64_t groups = (rows + options.row_group_size - 1) / options.row_group_size;
  // Every chunk (row group by column, in file order) is encoded on the shared arena while the
  // finished ones are written in order; `window` bounds the encoded chunks held at once.
  int64_t tasks = groups * int64_t(nc);
  int64_t window = std::max<int64_t>(int64_t(thread_count()) * 4, 8);
  std::vector<std::optional<Result<EncodedChunk>>> slots(static_cast<size_t>(window));
  Status failed = ok_status();
  std::atomic<bool> stop{false};  // asked by the feeding stage while the writing stage runs
  RowGroup rg;
  int64_t compressed = 0;
  auto group_rows = [&](int64_t g) { return std::min(options.row_group_size, rows - g * options.row_group_size); };
  parallel_ordered(
      tasks, window,
      [&](int64_t t) {
        int64_t g = t / int64_t(nc);
        size_t c = size_t(t % int64_t(nc));
        auto& slot = slots[size_t(t % window)];
        try {
          slot.emplace(encode_column_chunk(frame.column(c), first_row + g * options.row_group_size, group_rows(g),
                                           leaves[c], options));
        } catch (const std::bad_alloc&) {
          slot.emplace(Error::message("parquet writer ran out of memory"));
        }
      },
      [&](int64_t t) {
        auto& slot = slots[size_t(t % window)];
        Result<EncodedChunk> r = std::move(*slot);
        slot.reset();
        if (!failed.ok()) return;
        if (!r.ok()) {
          failed = r.take_error();
          stop = true;
          return;
        }
        int64_t g = t / int64_t(nc);
        size_t c = size_t(t % int64_t(nc));
        if (c == 0) {
          rg = RowGroup();
          rg.num_rows = group_rows(g);
          rg.file_offset = out.position();
          rg.ordinal = int16_t(std::min<int64_t>(g, INT16_MAX));
          compressed = 0;
        }
        EncodedChunk chunk = std::move(r).value();
        int64_t base = out.position();
        Status w = out.write(chunk.bytes.data(), chunk.bytes.size());
        if (!w.ok()) {
          failed = std::move(w);
          stop = true;
          return;
        }
        ColumnChunk cc;
        cc.file_offset = base;
        cc.meta_data = std::move(chunk.meta);
        cc.meta_data->data_page_offset += base;
        if (chunk.has_dictionary) {
          cc.meta_data->dictionary_page_offset = base;
        } else {
          cc.meta_data->dictionary_page_offset.reset();
        }
        rg.total_byte_size += cc.meta_data->total_uncompressed_size;
        compressed += cc.meta_data->total_compressed_size;
        rg.columns.push_back(std::move(cc));
        if (c + 1 == nc) {
          rg.total_compressed_size = compressed;
          meta.row_groups.push_back(std::move(rg));
        }
      },
      [&] { return stop.load(); });
  VAYL_TRY(std::move(failed));

  std::vector<uint8_t> footer;
  encode_file_metadata(meta, footer);
  VAYL_TRY(out.write(footer.data(), footer.size()));
  uint32_t len = uint32_t(footer.size());
  uint8_t tail[8];
  std::memcpy(tail, &len, 4);
  std::memcpy(tail + 4, kMagic, 4);
  return out.write(tail, 8);
}

}  // namespace

Status write_parquet(const frame::Frame& frame, const std::filesystem::path& path, const WriterOptions& options) {
  return write_parquet_rows(frame, 0, frame.num_rows(), path, options);
}

Status write_parquet_rows(const frame::Frame& frame, int64_t first_row, int64_t rows,
                          const std::filesystem::path& path, const WriterOptions& options) {
  std::FILE* f = open_file(path, "wb");
  if (!f) return Error::io(errno);
  FileOutput out(f);
  VAYL_TRY(write_frame(frame, first_row, rows, options, out));
  return out.close();
}

Result<std::vector<uint8_t>> write_parquet_buffer(const frame::Frame& frame, const WriterOptions& options) {
  std::vector<uint8_t> bytes;
  BufferOutput out(bytes);
  VAYL_TRY(write_frame(frame, 0, frame.num_rows(), options, out));
  return bytes;
}

}  // namespace vayl::parquet
