// Fuzz targets: one function per reader of outside input, each taking one input of any bytes.
//
// A target feeds the input to its reader and checks the reader's promises beyond "no crash and
// bounded memory" (which the sanitizers and libFuzzer's limits watch): a parallel read equals a
// sequential one, a compressed block decompresses back to itself. A broken promise goes to
// fuzz_failed. The same functions serve the libFuzzer executables (fuzz_main.cc, built with clang)
// and the ordinary regression test, which replays every kept input under tests/fixtures/fuzz.
//
// Threading: a target may be called from one thread at a time (inputs go through one temporary
// directory of the process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vayl::fuzz {

using Target = void (*)(const uint8_t* data, size_t size);

struct TargetInfo {
  const char* name;  // also the folder of its kept inputs under tests/fixtures/fuzz
  Target run;
};

// Every target, in a fixed order.
const TargetInfo* targets_begin();
const TargetInfo* targets_end();
// The named target, or nullptr.
const TargetInfo* find_target(std::string_view name);

// What happens when a target finds a broken promise; the default prints `what` and aborts.
using FailureHook = void (*)(const char* target, const char* what);
void set_failure_hook(FailureHook hook);
void fuzz_failed(const char* target, const char* what);

// Writes the bytes to `name` inside the process's temporary input directory and returns the path.
std::filesystem::path write_input(std::string_view name, const uint8_t* data, size_t size);

void csv_target(const uint8_t* data, size_t size);
void json_target(const uint8_t* data, size_t size);
void xml_target(const uint8_t* data, size_t size);
void xlsx_target(const uint8_t* data, size_t size);
void avro_target(const uint8_t* data, size_t size);
void orc_target(const uint8_t* data, size_t size);
void parquet_target(const uint8_t* data, size_t size);
void codec_target(const uint8_t* data, size_t size);
void fixed_target(const uint8_t* data, size_t size);
void config_target(const uint8_t* data, size_t size);

}  // namespace vayl::fuzz
