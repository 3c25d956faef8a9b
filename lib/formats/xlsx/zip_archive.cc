/*
 * Opens a ZIP container through libzip and pushes one entry at a time to a caller's sink. Failures
 * come back as error values: libzip's text, a size message or the sink's own message. Each stream
 * call opens its entry anew and closes it on return, so calls share only the archive handle.
 */
#include "lib/formats/xlsx/zip_archive.h"

#include <fmt/format.h>
#include <zip.h>

#include <vector>

namespace vayl::xlsx {

struct ZipArchive::Impl {
  zip_t* zip = nullptr;
  ~Impl() {
    if (zip != nullptr) zip_discard(zip);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (zip == nullptr) {
    zip_error_t error;
    // No archive exists to ask for the text, so it is built from the code and copied before
    // zip_error_fini releases the error.
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return Error::message(std::move(text));
  }
  auto impl = std::make_unique<Impl>();
  impl->zip = zip;
  return ZipArchive(std::move(impl));
}

bool ZipArchive::contains(std::string_view name) const {
  std::string n(name);
  return zip_name_locate(impl_->zip, n.c_str(), ZIP_FL_NOCASE) >= 0;
}

Status ZipArchive::stream(std::string_view name, uint64_t max_bytes,
                          const std::function<std::optional<std::string>(std::string_view, bool)>& sink) const {
  std::string n(name);
  zip_int64_t index = zip_name_locate(impl_->zip, n.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return Error::message(fmt::format("missing part {}", name));
  zip_file_t* file = zip_fopen_index(impl_->zip, zip_uint64_t(index), 0);
  if (file == nullptr) return Error::message(fmt::format("cannot open part {}: {}", name, zip_strerror(impl_->zip)));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(file, &zip_fclose);
  std::vector<char> buffer(size_t(1) << 16);
  uint64_t total = 0;
  while (true) {
    zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
    if (got < 0) return Error::message(fmt::format("cannot read part {}: {}", name, zip_file_strerror(file)));
    total += uint64_t(got);
    // Checked before the sink runs, so a chunk that crosses the limit is not delivered; exactly
    // max_bytes still passes.
    if (total > max_bytes) return Error::message(fmt::format("part {} is larger than {} bytes", name, max_bytes));
    // A read of zero bytes marks the end, so the sink gets a final empty chunk with last set.
    bool last = got == 0;
    if (auto stop = sink(std::string_view(buffer.data(), size_t(got)), last)) return Error::message(std::move(*stop));
    if (last) return ok_status();
  }
}

}  // namespace vayl::xlsx
