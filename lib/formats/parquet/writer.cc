#include "lib/formats/parquet/writer.h"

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

Status write_frame(const frame::Frame& frame, const WriterOptions& options, Output& out) {
  if (frame.num_columns() == 0) return Error::message("parquet writer needs at least one column");
  if (options.row_group_size <= 0) return Error::message("parquet writer needs a positive row group size");
  VAYL_TRY(writer_detail::writer_codec(options.compression));
  size_t nc = frame.num_columns();

  FileMetaData meta;
  meta.version = 1;
  meta.created_by = options.created_by;
  meta.num_rows = frame.num_rows();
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

  int64_t rows = frame.num_rows();
  int64_t groups = (rows + options.row_group_size - 1) / options.row_group_size;
  // Encode a window of row groups at a time, every chunk of the window in parallel, then write
  // them in order; the window keeps all workers busy while bounding the memory held.
  int64_t window = std::max<int64_t>(1, (int64_t(thread_count()) * 2 + int64_t(nc) - 1) / int64_t(nc));
  for (int64_t g0 = 0; g0 < groups; g0 += window) {
    int64_t gn = std::min(window, groups - g0);
    std::vector<std::optional<Result<EncodedChunk>>> chunks(size_t(gn) * nc);
    parallel_for(int64_t(chunks.size()), 1, [&](int64_t begin, int64_t end) {
      for (int64_t t = begin; t < end; ++t) {
        int64_t g = g0 + t / int64_t(nc);
        size_t c = size_t(t % int64_t(nc));
        int64_t offset = g * options.row_group_size;
        int64_t n = std::min(options.row_group_size, rows - offset);
        try {
          chunks[size_t(t)].emplace(encode_column_chunk(frame.column(c), offset, n, leaves[c], options));
        } catch (const std::bad_alloc&) {
          chunks[size_t(t)].emplace(Error::message("parquet writer ran out of memory"));
        }
      }
    });
    for (int64_t gi = 0; gi < gn; ++gi) {
      RowGroup rg;
      int64_t offset = (g0 + gi) * options.row_group_size;
      rg.num_rows = std::min(options.row_group_size, rows - offset);
      rg.file_offset = out.position();
      rg.ordinal = int16_t(std::min<int64_t>(g0 + gi, INT16_MAX));
      int64_t compressed = 0;
      for (size_t c = 0; c < nc; ++c) {
        auto& r = *chunks[size_t(gi) * nc + c];
        if (!r.ok()) return r.take_error();
        EncodedChunk chunk = std::move(r).value();
        int64_t base = out.position();
        VAYL_TRY(out.write(chunk.bytes.data(), chunk.bytes.size()));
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
      }
      rg.total_compressed_size = compressed;
      meta.row_groups.push_back(std::move(rg));
    }
  }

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
  std::FILE* f = open_file(path, "wb");
  if (!f) return Error::io(errno);
  FileOutput out(f);
  VAYL_TRY(write_frame(frame, options, out));
  return out.close();
}

Result<std::vector<uint8_t>> write_parquet_buffer(const frame::Frame& frame, const WriterOptions& options) {
  std::vector<uint8_t> bytes;
  BufferOutput out(bytes);
  VAYL_TRY(write_frame(frame, options, out));
  return bytes;
}

}  // namespace vayl::parquet
