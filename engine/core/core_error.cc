/*
 * Builds the engine's error values and renders them as debug text. Each factory wraps a
 * heap-allocated CoreError in an Error, and the constructor keeps just the tags that belong to the
 * kind. debug() groups the kinds in the same way, so the tags it prints are those the constructor
 * may have filled. The two switches must change together when a kind is added or gains a tag.
 */
#include "engine/core/core_error.h"

#include <fmt/format.h>

namespace vayl {

const char* core_error_kind_name(CoreErrorKind kind) {
  switch (kind) {
    case CoreErrorKind::Config: return "Config";
    case CoreErrorKind::Validation: return "Validation";
    case CoreErrorKind::Storage: return "Storage";
    case CoreErrorKind::Sink: return "Sink";
    case CoreErrorKind::State: return "State";
    case CoreErrorKind::Run: return "Run";
    case CoreErrorKind::Io: return "Io";
  }
  // Reached just when kind holds a value outside the enumerators, for instance through a cast. The
  // switch has no default label, so a compiler that warns about unhandled enumerators can point
  // out a new kind.
  return "Unknown";
}

CoreError::CoreError(CoreErrorKind kind, std::string message, std::optional<std::string> entity,
                     std::optional<std::string> rule, std::optional<std::string> path)
    : kind_(kind), message_(std::move(message)) {
  // A tag the kind lacks is not moved from and its member stays nullopt: a Storage error given
  // both an entity and a path keeps the path alone.
  switch (kind) {
    case CoreErrorKind::Config:
    case CoreErrorKind::Validation:
      entity_ = std::move(entity);
      rule_ = std::move(rule);
      break;
    case CoreErrorKind::Sink:
    case CoreErrorKind::State:
    case CoreErrorKind::Run:
      entity_ = std::move(entity);
      break;
    case CoreErrorKind::Storage:
    case CoreErrorKind::Io:
      path_ = std::move(path);
      break;
  }
}

namespace {
// Keeps an absent tag apart from an empty one: nullopt gives None, while an empty string gives
// Some(...) around its quoted text.
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", debug_quote(*v)) : std::string("None");
}
}  // namespace

std::string CoreError::debug() const {
  std::string fields = fmt::format("message: {}", debug_quote(message_));
  switch (kind_) {
    case CoreErrorKind::Config:
    case CoreErrorKind::Validation:
      fields += fmt::format(", entity: {}, rule: {}", debug_optional(entity_), debug_optional(rule_));
      break;
    case CoreErrorKind::Sink:
    case CoreErrorKind::State:
    case CoreErrorKind::Run:
      fields += fmt::format(", entity: {}", debug_optional(entity_));
      break;
    case CoreErrorKind::Storage:
    case CoreErrorKind::Io:
      fields += fmt::format(", path: {}", debug_optional(path_));
      break;
  }
  // Doubled braces are fmt's escape for literal ones, so a Run error without an entity reads Run {
  // message: ..., entity: None }.
  return fmt::format("{} {{ {} }}", core_error_kind_name(kind_), fields);
}

Error core_error(CoreErrorKind kind, std::string message) {
  return Error(std::make_unique<CoreError>(kind, std::move(message)));
}
Error core_config(std::string message, std::optional<std::string> entity, std::optional<std::string> rule) {
  return Error(std::make_unique<CoreError>(CoreErrorKind::Config, std::move(message), std::move(entity),
                                           std::move(rule)));
}
Error core_validation(std::string message, std::optional<std::string> entity, std::optional<std::string> rule) {
  return Error(std::make_unique<CoreError>(CoreErrorKind::Validation, std::move(message), std::move(entity),
                                           std::move(rule)));
}
Error core_storage(std::string message, std::optional<std::string> path) {
  // The two nullopts fill the entity and rule positions so that path lands in the constructor's
  // fifth parameter.
  return Error(std::make_unique<CoreError>(CoreErrorKind::Storage, std::move(message), std::nullopt,
                                           std::nullopt, std::move(path)));
}
Error core_sink(std::string message, std::optional<std::string> entity) {
  return Error(std::make_unique<CoreError>(CoreErrorKind::Sink, std::move(message), std::move(entity)));
}
Error core_state(std::string message, std::optional<std::string> entity) {
  return Error(std::make_unique<CoreError>(CoreErrorKind::State, std::move(message), std::move(entity)));
}
Error core_run(std::string message, std::optional<std::string> entity) {
  return Error(std::make_unique<CoreError>(CoreErrorKind::Run, std::move(message), std::move(entity)));
}
Error core_io(std::string message, std::optional<std::string> path) {
  return Error(std::make_unique<CoreError>(CoreErrorKind::Io, std::move(message), std::nullopt, std::nullopt,
                                           std::move(path)));
}

}  // namespace vayl
