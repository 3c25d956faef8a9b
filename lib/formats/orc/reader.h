// OrcReader: reads an ORC file into a frame.
//
// Opening reads the file's tail: the PostScript (its length in the last byte), the Footer with
// the type tree and the stripe list; the root type is a struct whose fields are the columns.
// read() decodes the stripes in parallel on the shared arena (lib/base/parallel.h), each into a
// frame of the selected root columns, and joins them in file order; only the streams of the
// selected columns (and their children) are read and decompressed. README.md lists the frame type
// of every ORC type and the text form of nested columns.
//
// Damaged or hostile files (a tail that does not parse, lengths and offsets outside the file,
// undecodable chunks or runs, counts no stream can hold, nesting deeper than 64) give an Error
// naming the problem; memory stays bounded by OrcLimits and by what the file really holds.
//
// Threading: open() and the accessors from any thread; read() may be called concurrently.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/byte_source.h"
#include "lib/base/result.h"
#include "lib/formats/orc/proto/metadata.h"
#include "lib/formats/orc/stream.h"
#include "lib/frame/frame.h"

namespace vayl::orc {

class OrcReader {
 public:
  static Result<std::unique_ptr<OrcReader>> open(std::shared_ptr<ByteSource> source, OrcLimits limits = {});
  static Result<std::unique_ptr<OrcReader>> open(const std::string& path, OrcLimits limits = {});

  OrcReader(const OrcReader&) = delete;
  OrcReader& operator=(const OrcReader&) = delete;

  const PostScript& postscript() const { return ps_; }
  const Footer& footer() const { return footer_; }
  int64_t num_rows() const { return int64_t(footer_.number_of_rows); }
  int num_stripes() const { return int(footer_.stripes.size()); }
  // The root struct's field names, in schema order.
  const std::vector<std::string>& column_names() const { return footer_.types[0].field_names; }

  // The named root columns in the given order (all, in schema order, when absent). Fails naming
  // the first column the file does not have. A file without stripes gives the columns, no rows.
  Result<frame::Frame> read(const std::optional<std::vector<std::string>>& columns = std::nullopt) const;
  // The same for one stripe. REQUIRES: 0 <= stripe < num_stripes().
  Result<frame::Frame> read_stripe(int stripe, const std::optional<std::vector<std::string>>& columns = std::nullopt) const;
  // The same for the stripes [first, last), joined in file order (the error of the first failing
  // stripe); first == last gives the columns and no rows. REQUIRES: 0 <= first <= last <= num_stripes().
  Result<frame::Frame> read_stripes(int first, int last,
                                    const std::optional<std::vector<std::string>>& columns = std::nullopt) const;

 private:
  OrcReader() = default;
  Result<std::vector<size_t>> resolve(const std::optional<std::vector<std::string>>& columns) const;
  Result<frame::Frame> decode_stripe(int stripe, const std::vector<size_t>& fields) const;

  std::shared_ptr<ByteSource> source_;
  OrcLimits limits_;
  PostScript ps_;
  Footer footer_;
};

}  // namespace vayl::orc
