// Helpers for the reader tests: temporary input files, inputs as the pipeline hands them to the
// adapters, and the cells of a frame as texts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "engine/config/model.h"
#include "engine/io/read/read_output.h"
#include "lib/frame/compute.h"
#include "lib/frame/frame.h"

namespace vayl::testing_read {

using Cells = std::vector<std::optional<std::string>>;

// A directory removed with the object.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("vayl_read_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, std::string_view bytes) const {
    std::filesystem::path p = path_ / name;
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline std::string fixture(const std::string& relative) {
  return std::string(VAYL_FIXTURES_DIR) + "/" + relative;
}

// A local input as the pipeline hands it over after the download step.
inline LocalInputFile local_input(const std::filesystem::path& path) {
  LocalInputFile input;
  input.uri = path.string();
  input.file_name = path.filename().string();
  input.stem = path.stem().string();
  input.local_path = path;
  input.downloaded = false;
  return input;
}

inline ColumnConfig col(std::string name, std::string type = "string",
                        std::optional<std::string> source = std::nullopt) {
  ColumnConfig c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.source = std::move(source);
  return c;
}

// The cells of a column in the system's text forms (nullopt for null).
inline Cells cells(const frame::Frame& frame, std::string_view name) {
  Cells out;
  const frame::Column* column = frame.find(name);
  if (column == nullptr) {
    ADD_FAILURE() << "no column " << name;
    return out;
  }
  for (int64_t i = 0; i < column->length(); ++i) out.push_back(frame::value_to_text(*column, i));
  return out;
}

// The typed frame of a read output (a test failure and an empty frame when the file failed).
inline const frame::Frame& typed_of(const ReadOutput& out) {
  const ReadOutput::Read* read = out.as_read();
  if (read == nullptr) {
    ADD_FAILURE() << "file failed: " << out.as_failed()->error;
    static const frame::Frame empty;
    return empty;
  }
  return read->typed;
}

// The FileReadError of a failed output (a test failure when the file was read).
inline FileReadError error_of(const ReadOutput& out) {
  if (out.as_failed() == nullptr) {
    ADD_FAILURE() << "file was read";
    return {};
  }
  return out.as_failed()->error;
}

}  // namespace vayl::testing_read
