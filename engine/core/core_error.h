// CoreError: the engine's own error, one of seven kinds, carried inside a vayl::Error.
//
// The message always holds the complete text users see; the optional fields (entity, rule, path)
// only tag the error for callers that want them and never add to the display text. A CoreError has
// no cause: a wrapping error takes the inner error's display text into its own message.
//
// Build one with the kind's factory and return it as an Error:
//   return core_config(fmt::format("missing required field {}.{}", path, key));
// Ask for one with core_error_of(err), which gives nullptr for I/O, YAML and plain errors.
#pragma once

#include <optional>
#include <string>

#include "lib/base/error.h"

namespace vayl {

// The order is part of the contract: callers group kinds by it.
enum class CoreErrorKind { Config, Validation, Storage, Sink, State, Run, Io };

// The kind's name as the debug text writes it ("Config", "Validation", ...).
const char* core_error_kind_name(CoreErrorKind kind);

class CoreError final : public ErrorPayload {
 public:
  // entity/rule apply to Config and Validation; entity to Sink, State and Run; path to Storage and
  // Io. A field the kind does not have is ignored.
  CoreError(CoreErrorKind kind, std::string message, std::optional<std::string> entity = std::nullopt,
            std::optional<std::string> rule = std::nullopt, std::optional<std::string> path = std::nullopt);

  CoreErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::optional<std::string>& entity() const { return entity_; }
  const std::optional<std::string>& rule() const { return rule_; }
  const std::optional<std::string>& path() const { return path_; }

  // The message alone.
  std::string display() const override { return message_; }
  // Kind { field: value, ... } in the kind's field order, e.g.
  //   Config { message: "YAML is empty", entity: None, rule: None }
  std::string debug() const override;

 private:
  CoreErrorKind kind_;
  std::string message_;
  std::optional<std::string> entity_;
  std::optional<std::string> rule_;
  std::optional<std::string> path_;
};

Error core_error(CoreErrorKind kind, std::string message);
Error core_config(std::string message, std::optional<std::string> entity = std::nullopt,
                  std::optional<std::string> rule = std::nullopt);
Error core_validation(std::string message, std::optional<std::string> entity = std::nullopt,
                      std::optional<std::string> rule = std::nullopt);
Error core_storage(std::string message, std::optional<std::string> path = std::nullopt);
Error core_sink(std::string message, std::optional<std::string> entity = std::nullopt);
Error core_state(std::string message, std::optional<std::string> entity = std::nullopt);
Error core_run(std::string message, std::optional<std::string> entity = std::nullopt);
Error core_io(std::string message, std::optional<std::string> path = std::nullopt);

// The CoreError inside err, or nullptr.
inline const CoreError* core_error_of(const Error& err) { return err.as<CoreError>(); }

// True when err holds a CoreError of that kind.
inline bool is_core_error(const Error& err, CoreErrorKind kind) {
  const CoreError* c = core_error_of(err);
  return c != nullptr && c->kind() == kind;
}

}  // namespace vayl
