// LineReader: reads a local file line by line through a fixed buffer of 8192 bytes.
//
// A line is everything up to the next '\n' (the '\n' is not part of it); a final line without
// '\n' is a line; a file ending in '\n' has no empty last line. Nothing else ('\r', encodings) is
// interpreted. Lines are held in memory one at a time.
//
// Not thread-safe; one reader per file. The file is closed when the reader is destroyed.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/base/result.h"

namespace vayl {

class LineReader {
 public:
  static constexpr size_t kBufferSize = 8192;

  // Opens the file; the error is the operating system's (Error::io).
  static Result<LineReader> open(const std::filesystem::path& path);

  LineReader(LineReader&&) noexcept = default;
  LineReader& operator=(LineReader&&) noexcept = default;

  // Reads the next line into `line`: true when one was read, false at the end of the file; a
  // read failure is the operating system's error.
  Result<bool> next(std::string& line);

  // Whether the line last read by next() ended with '\n' (false for a final line without one).
  bool had_newline() const { return had_newline_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  explicit LineReader(std::FILE* file);

  std::unique_ptr<std::FILE, Closer> file_;
  std::unique_ptr<char[]> buffer_;
  size_t have_ = 0;
  size_t at_ = 0;
  bool eof_ = false;
  bool had_newline_ = false;
};

}  // namespace vayl
