// Frame bytes and FrameSpool: frames kept for later within a memory budget, the rest in a scratch
// file.
//
// append_frame_bytes writes a frame in a compact form of its own (column names, types, validity,
// values and text offsets, host byte order) that read_frame_bytes reads back as an equal frame:
// the same names, types, values, nulls and null counts. The form is for this process's own
// scratch files; it is not a stored or exchanged format.
//
// A FrameSpool is an append-only list of groups (a few frames that belong together, such as the
// typed and text forms of the same rows). A group stays in memory while the groups held in memory
// stay within the budget; past it, a group is written to a scratch file (lib/base/scratch_file.h:
// an exclusive 0600 file in the given directory or TMPDIR, created on the first spill, removed
// when the spool is dropped) and read back when asked for. The writes run on a thread of the
// spool's own, in order, so that the caller goes on while its bytes reach the file; at most
// kPendingBytes of them wait at once (append waits beyond). Errors are the scratch file's, naming
// the file ("failed to write /tmp/vayl-rows-Ab12Cd: File too large"): the file's creation at the
// append that needs it, a failed write at the next call of append, flush, read or take (and every
// one after it: the spool holds no group reliably from then on).
//
// Threading: one caller thread at a time (not safe for concurrent use); frames given out are
// independent of the spool. Move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/scratch_file.h"
#include "lib/frame/frame.h"

namespace vayl::frame {

// Appends the bytes of `frame` to `out`.
void append_frame_bytes(const Frame& frame, std::string& out);

// Reads the frame whose bytes start at `at`, advancing `at` past them. Errors: "frame bytes end
// early" or "frame bytes malformed: {what}" for bytes that append_frame_bytes did not write.
Result<Frame> read_frame_bytes(std::span<const uint8_t> bytes, size_t& at);

struct FrameSpoolOptions {
  // Estimated bytes (Frame::estimated_size) of the groups kept in memory; 0 writes every group.
  uint64_t memory_bytes = uint64_t(64) << 20;
  std::filesystem::path directory;  // empty: the system's temporary directory
  std::string prefix = "vayl-rows-";
};

class FrameSpool {
 public:
  explicit FrameSpool(FrameSpoolOptions options = {});
  FrameSpool(FrameSpool&&) noexcept;
  FrameSpool& operator=(FrameSpool&&) noexcept;
  FrameSpool(const FrameSpool&) = delete;
  FrameSpool& operator=(const FrameSpool&) = delete;
  ~FrameSpool();

  static constexpr size_t kPendingBytes = size_t(32) << 20;

  // Adds `group` at the end: in memory when it fits the budget beside the groups held there, else
  // written to the scratch file. Errors: the file's creation (nothing is added then) or an earlier
  // failed write.
  Status append(std::vector<Frame> group);
  // Waits for the writes so far. Errors: the first failed write.
  Status flush() const;

  size_t size() const { return groups_.size(); }
  bool empty() const { return groups_.empty(); }

  // Group `i` as it was added (read back from the file when spilled). REQUIRES: i < size() and
  // the group not taken. Errors: the file's read error, or malformed bytes.
  Result<std::vector<Frame>> read(size_t i) const;
  // As read, and the group's memory is released; a group is taken at most once.
  Result<std::vector<Frame>> take(size_t i);

  // Forgets every group (the scratch file, if any, is reused from its start).
  void clear();

  // Groups written to the file so far and their bytes (since the last clear).
  size_t spilled_groups() const { return spilled_groups_; }
  uint64_t spilled_bytes() const { return file_end_; }
  // Estimated bytes of the groups held in memory.
  uint64_t memory_bytes() const { return held_bytes_; }

 private:
  struct Group {
    std::optional<std::vector<Frame>> held;  // in memory; absent when spilled or taken
    uint64_t held_bytes = 0;
    uint64_t offset = 0;  // spilled: the bytes' place in the file
    uint64_t size = 0;    // spilled: their length (0 for a group in memory)
  };

  struct Writer;  // the scratch file and its writing thread

  FrameSpoolOptions options_;
  std::vector<Group> groups_;
  std::unique_ptr<Writer> writer_;  // from the first spill on
  uint64_t file_end_ = 0;
  uint64_t held_bytes_ = 0;
  size_t spilled_groups_ = 0;
};

}  // namespace vayl::frame
