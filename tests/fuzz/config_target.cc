// The configuration loader: the input is a configuration file, read as the run reads it (YAML,
// the readers of every section, templates and variables), validated, and read as an environment
// profile. Every outcome but a crash, a sanitizer report or unbounded memory is fine.
#include "engine/config/loading.h"
#include "engine/profile/profile_reader.h"
#include "engine/validate/validate_config.h"
#include "lib/formats/yaml/yaml.h"
#include "tests/fuzz/targets.h"

namespace vayl::fuzz {

void config_target(const uint8_t* data, size_t size) {
  auto path = write_input("config.yaml", data, size);
  (void)parse_yaml_text(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)config_env_vars(path);
  auto config = read_root_config(path);
  if (config.ok()) (void)validate_config_file(path, ValidateOptions{});
  (void)parse_profile(path);
}

}  // namespace vayl::fuzz
