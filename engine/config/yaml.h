// The configuration's YAML documents: the general YAML tree of lib/formats/yaml (typed nodes with
// positions, repeated keys refused, bounded size and nesting), which every configuration reader
// walks. Threading: as there.
#pragma once

#include "lib/formats/yaml/yaml.h"
