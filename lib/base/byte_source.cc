#include "lib/base/byte_source.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "lib/base/file.h"

namespace vayl {
namespace {

int seek64(std::FILE* f, int64_t offset, int whence) {
#ifdef _WIN32
  return _fseeki64(f, offset, whence);
#else
  return fseeko(f, off_t(offset), whence);
#endif
}

int64_t tell64(std::FILE* f) {
#ifdef _WIN32
  return _ftelli64(f);
#else
  return int64_t(ftello(f));
#endif
}

class FileSource final : public ByteSource {
 public:
  FileSource(std::FILE* f, int64_t size) : f_(f), size_(size) {}
  ~FileSource() override { std::fclose(f_); }
  int64_t size() const override { return size_; }
  Status read_at(int64_t offset, int64_t length, uint8_t* out) const override {
    std::lock_guard<std::mutex> lock(mu_);
    if (seek64(f_, offset, SEEK_SET) != 0) return Error::io(errno);
    if (length > 0 && std::fread(out, 1, size_t(length), f_) != size_t(length)) {
      return std::ferror(f_) ? Error::io(errno) : Error::message("the file ended early");
    }
    return ok_status();
  }

 private:
  std::FILE* f_;
  int64_t size_;
  mutable std::mutex mu_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::shared_ptr<const std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}
  int64_t size() const override { return int64_t(bytes_->size()); }
  Status read_at(int64_t offset, int64_t length, uint8_t* out) const override {
    if (length > 0) std::memcpy(out, bytes_->data() + offset, size_t(length));
    return ok_status();
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

}  // namespace

Result<std::shared_ptr<ByteSource>> open_file_source(const std::filesystem::path& path) {
  std::FILE* f = open_file(path, "rb");
  if (!f) return Error::io(errno);
  if (seek64(f, 0, SEEK_END) != 0) {
    int e = errno;
    std::fclose(f);
    return Error::io(e);
  }
  int64_t size = tell64(f);
  if (size < 0) {
    int e = errno;
    std::fclose(f);
    return Error::io(e);
  }
  return std::shared_ptr<ByteSource>(std::make_shared<FileSource>(f, int64_t(size)));
}

std::shared_ptr<ByteSource> memory_source(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  return std::make_shared<MemorySource>(std::move(bytes));
}

}  // namespace vayl
