#include "lib/base/byte_sink.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "lib/base/file.h"
#include "lib/base/temp_dir.h"

namespace vayl {
namespace {

class FileSink final : public ByteSink {
 public:
  explicit FileSink(UniqueFile f) : f_(std::move(f)) {}
  Status write(const uint8_t* data, size_t n) override {
    if (n && std::fwrite(data, 1, n, f_.get()) != n) return Error::io(errno);
    written_ += int64_t(n);
    return ok_status();
  }
  Status truncate(int64_t size) override {
    if (size < 0 || size > written_) return Error::message("byte sink cut back outside its bytes");
    std::FILE* f = f_.get();
    if (std::fflush(f) != 0) return Error::io(errno);
    if (::ftruncate(::fileno(f), off_t(size)) != 0) return Error::io(errno);
    if (std::fseek(f, long(size), SEEK_SET) != 0) return Error::io(errno);
    written_ = size;
    return ok_status();
  }
  Status close() override {
    std::FILE* f = f_.release();
    if (f == nullptr) return ok_status();
    bool flushed = std::fflush(f) == 0;
    int e = errno;
    if (std::fclose(f) != 0 && flushed) return Error::io(errno);
    if (!flushed) return Error::io(e);
    return ok_status();
  }

 private:
  UniqueFile f_;
};

class ObjectStoreSink final : public ByteSink {
 public:
  ObjectStoreSink(std::shared_ptr<const ObjectStore> store, std::string key, size_t memory_limit)
      : store_(std::move(store)), key_(std::move(key)), memory_limit_(memory_limit) {}

  Status write(const uint8_t* data, size_t n) override {
    if (!spill_ && memory_.size() + n > memory_limit_) {
      VAYL_ASSIGN_OR_RETURN(TempDir dir, TempDir::create("vayl-upload-"));
      dir_.emplace(std::move(dir));
      VAYL_ASSIGN_OR_RETURN(std::unique_ptr<ByteSink> file, open_file_sink(dir_->path() / "object"));
      spill_ = std::move(file);
      VAYL_TRY(spill_->write(memory_.data(), memory_.size()));
      std::vector<uint8_t>().swap(memory_);
    }
    if (spill_) {
      VAYL_TRY(spill_->write(data, n));
    } else {
      memory_.insert(memory_.end(), data, data + n);
    }
    written_ += int64_t(n);
    return ok_status();
  }

  Status truncate(int64_t size) override {
    if (size < 0 || size > written_) return Error::message("byte sink cut back outside its bytes");
    if (spill_) {
      VAYL_TRY(spill_->truncate(size));
    } else {
      memory_.resize(size_t(size));
    }
    written_ = size;
    return ok_status();
  }

  Status close() override {
    if (!spill_) {
      return store_->put(key_, std::string_view(reinterpret_cast<const char*>(memory_.data()), memory_.size()));
    }
    VAYL_TRY(spill_->close());
    Status st = store_->put_file(key_, dir_->path() / "object");
    dir_.reset();  // removes the temporary file
    return st;
  }

 private:
  std::shared_ptr<const ObjectStore> store_;
  std::string key_;
  size_t memory_limit_;
  std::vector<uint8_t> memory_;
  std::optional<TempDir> dir_;
  std::unique_ptr<ByteSink> spill_;
};

}  // namespace

Status ByteSink::truncate(int64_t) { return Error::message("this byte sink cannot cut back its bytes"); }

Result<std::unique_ptr<ByteSink>> open_object_store_sink(std::shared_ptr<const ObjectStore> store, std::string key,
                                                         size_t memory_limit) {
  if (!store) return Error::message("object store sink needs a store");
  return std::unique_ptr<ByteSink>(std::make_unique<ObjectStoreSink>(std::move(store), std::move(key), memory_limit));
}

Result<std::unique_ptr<ByteSink>> ObjectStore::open_sink(std::string_view key) const {
  // The sink borrows this store (the caller keeps it alive): an aliasing pointer owns nothing.
  std::shared_ptr<const ObjectStore> self(std::shared_ptr<const ObjectStore>(), this);
  return open_object_store_sink(std::move(self), std::string(key));
}

Result<std::unique_ptr<ByteSink>> open_file_sink(const std::filesystem::path& path) {
  VAYL_ASSIGN_OR_RETURN(UniqueFile f, open_unique_file(path, "wb"));
  return std::unique_ptr<ByteSink>(std::make_unique<FileSink>(std::move(f)));
}

Status BufferSink::write(const uint8_t* data, size_t n) {
  out_.insert(out_.end(), data, data + n);
  written_ += int64_t(n);
  return ok_status();
}

}  // namespace vayl
