// RootConfig and EntityConfig, the read-only Python summaries of a loaded configuration.
//
// The Python objects keep copies of a few texts and no reference to the engine's records. Every
// attribute read builds new Python objects, so changing a returned list changes nothing.
//
// REQUIRES: the interpreter lock is held for every call.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/config/model.h"

namespace vayl::py {

struct EntityConfigView {
  std::string name;
  std::string source_format;
  std::string source_path;
  std::string accepted_format;
  std::string accepted_path;
  std::string incremental_mode;
  std::optional<std::string> domain;
  std::optional<std::string> source_storage;
  std::optional<std::string> accepted_storage;
};

struct RootConfigView {
  std::string version;
  std::vector<std::string> entity_names;
  std::vector<EntityConfigView> entities;
};

// The summary of a loaded configuration.
RootConfigView root_config_view(const RootConfig& config);

// The classes (made on first use); nullptr with an exception set.
PyObject* root_config_type();
PyObject* entity_config_type();

// A new RootConfig object; nullptr with an exception set.
PyObject* new_root_config(RootConfigView view);

}  // namespace vayl::py
