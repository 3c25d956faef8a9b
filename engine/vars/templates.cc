#include "engine/vars/templates.h"

#include <fmt/format.h>

#include "engine/config/core_error.h"
#include "lib/base/text.h"

namespace vayl {

Result<std::string> render_template(std::string_view text, const VariableMap& variables,
                                    std::string_view key_path,
                                    std::optional<std::string_view> entity) {
  std::string prefix = entity ? fmt::format("entity.name={} ", *entity) : std::string();
  std::string out;
  std::string_view rest = text;
  while (true) {
    size_t open = rest.find("{{");
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    rest.remove_prefix(open + 2);
    size_t close = rest.find("}}");
    if (close == std::string_view::npos) {
      return core_config(fmt::format("{}{} missing closing '}}'", prefix, key_path));
    }
    std::string name(trim_unicode(rest.substr(0, close)));
    if (name.empty()) return core_config(fmt::format("{}{} empty placeholder", prefix, key_path));
    auto it = variables.find(name);
    if (it == variables.end()) {
      return core_config(
          fmt::format("{}{} references unknown variable {}", prefix, key_path, name));
    }
    out += it->second;
    rest.remove_prefix(close + 2);
  }
}

Status render_storage_field(std::optional<std::string>& value, const VariableMap& variables,
                            std::string_view definition_name, std::string_view field_name) {
  if (!value) return ok_status();
  std::string key_path = fmt::format("storages.definitions.{}.{}", definition_name, field_name);
  VAYL_ASSIGN_OR_RETURN(*value, render_template(*value, variables, key_path));
  return ok_status();
}

}  // namespace vayl
