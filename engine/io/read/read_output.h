// ReadOutput: what a reader returns for one input file.
//
// Two variants: Read (the file was read: a copy of its InputFile, the raw frame with every column
// as text when the caller asked for it, and the typed frame; both frames have the same rows in
// file order) and Failed (the file could not be read: its InputFile and the FileReadError; nothing
// of it is kept). A failure that ends a whole read call is no variant: the call returns its error.
//
// Plain value; frames share their buffers, so copies are cheap.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "engine/io/read/file_read_error.h"
#include "engine/io/storage/ops/input_file.h"
#include "lib/frame/frame.h"

namespace vayl {

// The InputFile of a downloaded input (its local path is not kept).
inline const InputFile& input_file_of(const LocalInputFile& input) { return input; }

struct ReadOutput {
  struct Read {
    InputFile input;
    std::optional<frame::Frame> raw;
    frame::Frame typed;
  };
  struct Failed {
    InputFile input;
    FileReadError error;
  };
  std::variant<Read, Failed> value;

  static ReadOutput read(InputFile input, std::optional<frame::Frame> raw, frame::Frame typed) {
    return {Read{std::move(input), std::move(raw), std::move(typed)}};
  }
  static ReadOutput failed(InputFile input, FileReadError error) {
    return {Failed{std::move(input), std::move(error)}};
  }

  bool is_read() const { return value.index() == 0; }
  // The variant's record, or nullptr when it is the other one.
  const Read* as_read() const { return std::get_if<Read>(&value); }
  Read* as_read() { return std::get_if<Read>(&value); }
  const Failed* as_failed() const { return std::get_if<Failed>(&value); }
  // The input, whichever variant.
  const InputFile& input() const {
    return is_read() ? std::get<Read>(value).input : std::get<Failed>(value).input;
  }
};

}  // namespace vayl
