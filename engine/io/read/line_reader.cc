/*
 * Hands out lines by copying from a buffer that is refilled once at_ reaches have_. Bytes between
 * the two are unread and carry over to the following call of next().
 */
#include "engine/io/read/line_reader.h"

#include <cerrno>
#include <cstring>

#include "lib/base/file.h"

namespace vayl {

LineReader::LineReader(std::FILE* file) : file_(file), buffer_(new char[kBufferSize]) {}

Result<LineReader> LineReader::open(const std::filesystem::path& path) {
  std::FILE* f = open_file(path, "rb");
  if (f == nullptr) return Error::io(errno);
  return LineReader(f);
}

Result<bool> LineReader::next(std::string& line) {
  line.clear();
  had_newline_ = false;
  while (true) {
    if (at_ == have_) {
      if (eof_) return !line.empty();
      have_ = std::fread(buffer_.get(), 1, kBufferSize, file_.get());
      at_ = 0;
      // A short read is not the end; only zero bytes mean end or failure, which ferror tells
      // apart.
      if (have_ == 0) {
        if (std::ferror(file_.get())) return Error::io(errno != 0 ? errno : EIO);
        eof_ = true;
        return !line.empty();
      }
    }
    const char* start = buffer_.get() + at_;
    const void* nl = std::memchr(start, '\n', have_ - at_);
    if (nl != nullptr) {
      size_t len = size_t(static_cast<const char*>(nl) - start);
      line.append(start, len);
      at_ += len + 1;
      had_newline_ = true;
      return true;
    }
    // The line goes on past the buffer: 10000 bytes starting at offset 0 arrive as 8192, then
    // 1808.
    line.append(start, have_ - at_);
    at_ = have_;
  }
}

}  // namespace vayl
