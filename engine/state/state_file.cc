#include "engine/state/state_file.h"

#include <span>

#include <fmt/format.h>
#include <simdjson.h>

#include "engine/core/core_error.h"
#include "engine/io/storage/providers/local_client.h"
#include "lib/formats/json/writer.h"

namespace vayl {
namespace {

namespace od = simdjson::ondemand;

// ---------------------------------------------------------------------------------------------
// Reading. The document is validated whole by the DOM parser first (so that members that are
// skipped are still well-formed JSON), then walked on demand, which knows where each key stands.

// The members of each record, in record order; the reader dispatches on their index.
constexpr std::string_view kRootMembers[] = {"schema", "entity", "updated_at", "files", "claims"};
constexpr std::string_view kFileMembers[] = {"processed_at", "size", "mtime"};
constexpr std::string_view kClaimMembers[] = {"run_id", "acquired_at", "expires_at", "size", "mtime"};

class StateReader {
 public:
  explicit StateReader(const simdjson::padded_string& json) : json_(json) {}

  Result<EntityState> read_root(od::document& doc) {
    od::object root;
    if (doc.get_object().get(root) != simdjson::SUCCESS) {
      return Error::message("invalid type: expected a state object at line 1 column 1");
    }
    EntityState state;
    state.schema.clear();
    VAYL_TRY(read_members(root, kRootMembers, 2, [&](int index, od::value& value, std::string_view key) -> Status {
      switch (index) {
        case 0: { VAYL_ASSIGN_OR_RETURN(state.schema, read_string(value, key)); break; }
        case 1: { VAYL_ASSIGN_OR_RETURN(state.entity, read_string(value, key)); break; }
        case 2: { VAYL_ASSIGN_OR_RETURN(state.updated_at, read_optional_string(value, key)); break; }
        case 3: return read_map(value, key, state.files, &StateReader::read_file_entry);
        case 4: return read_map(value, key, state.claims, &StateReader::read_claim);
      }
      return ok_status();
    }));
    return state;
  }

 private:
  // The members a record names: each key is looked up among them once; a named member given
  // twice is refused, and a missing one told. Members the record does not name are skipped
  // unchecked, repeated or not.
  class Fields {
   public:
    static constexpr int kUnknown = -1;
    Fields(StateReader& reader, std::span<const std::string_view> names)
        : reader_(reader), names_(names) {}
    // The index of the member's key among the names, or kUnknown.
    template <class Member>
    Result<int> next(Member& member, od::field& field) {
      if (std::move(member).get(field) != simdjson::SUCCESS) return reader_.malformed();
      const char* at = field.key().raw();  // before unescaping, which moves on
      std::string_view key;
      if (field.unescaped_key().get(key) != simdjson::SUCCESS) return reader_.malformed();
      int index = 0;
      for (std::string_view name : names_) {
        if (name == key) break;
        ++index;
      }
      if (index == static_cast<int>(names_.size())) return kUnknown;
      if ((seen_ >> index) & 1u) {
        return Error::message(
            fmt::format("duplicate field `{}` {}", key, reader_.where(at)));
      }
      seen_ |= 1u << index;
      return index;
    }
    // REQUIRES: `index` < the number of names.
    Status require(int index) const {
      if ((seen_ >> index) & 1u) return ok_status();
      return Error::message(fmt::format("missing field `{}`", names_[index]));
    }
    std::string_view name(int index) const { return names_[index]; }

   private:
    StateReader& reader_;
    std::span<const std::string_view> names_;
    unsigned seen_ = 0;
  };

  // Reads each member of `object` that `names` lists through `read(index, value, key)`, refusing
  // a listed member given twice; the first `required` names must all be present.
  template <class ReadMember>
  Status read_members(od::object& object, std::span<const std::string_view> names, int required,
                      ReadMember&& read) {
    Fields seen(*this, names);
    for (auto member : object) {
      od::field field;
      VAYL_ASSIGN_OR_RETURN(int index, seen.next(member, field));
      if (index == Fields::kUnknown) continue;
      od::value value = field.value();
      VAYL_TRY(read(index, value, seen.name(index)));
    }
    for (int i = 0; i < required; ++i) VAYL_TRY(seen.require(i));
    return ok_status();
  }

  Error malformed() { return Error::message("invalid state JSON"); }

  // "at line {} column {}" of a position in the document (1-based, bytes).
  std::string where(const char* at) const {
    size_t offset = static_cast<size_t>(at - json_.data());
    if (offset > json_.size()) offset = json_.size();
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset; ++i) {
      if (json_.data()[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    // The raw key starts after its opening quote; point at the quote.
    return fmt::format("at line {} column {}", line, column > 1 ? column - 1 : column);
  }

  Error invalid_type(od::value& value, std::string_view key, std::string_view expected) {
    const char* at = nullptr;
    std::string place;
    if (value.current_location().get(at) == simdjson::SUCCESS) place = " " + where(at + 1);
    return Error::message(fmt::format("invalid type for `{}`: expected {}{}", key, expected, place));
  }

  Result<std::string> read_string(od::value& value, std::string_view key) {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) {
      return invalid_type(value, key, "a string");
    }
    return std::string(text);
  }

  Result<std::optional<std::string>> read_optional_string(od::value& value, std::string_view key) {
    if (value.is_null()) return std::optional<std::string>();
    VAYL_ASSIGN_OR_RETURN(std::string text, read_string(value, key));
    return std::optional<std::string>(std::move(text));
  }

  Result<std::optional<std::uint64_t>> read_size(od::value& value, std::string_view key) {
    if (value.is_null()) return std::optional<std::uint64_t>();
    od::json_type type;
    if (value.type().get(type) != simdjson::SUCCESS || type != od::json_type::number) {
      return invalid_type(value, key, "a non-negative 64-bit integer");
    }
    od::number_type kind;
    if (value.get_number_type().get(kind) != simdjson::SUCCESS ||
        kind == od::number_type::floating_point_number) {
      return invalid_type(value, key, "a non-negative 64-bit integer");
    }
    std::uint64_t n = 0;
    if (value.get_uint64().get(n) != simdjson::SUCCESS) {
      return invalid_type(value, key, "a non-negative 64-bit integer");
    }
    return std::optional<std::uint64_t>(n);
  }

  Result<EntityFileState> read_file_entry(od::object& object) {
    EntityFileState entry;
    VAYL_TRY(read_members(object, kFileMembers, 1, [&](int index, od::value& value, std::string_view key) -> Status {
      switch (index) {
        case 0: { VAYL_ASSIGN_OR_RETURN(entry.processed_at, read_string(value, key)); break; }
        case 1: { VAYL_ASSIGN_OR_RETURN(entry.size, read_size(value, key)); break; }
        case 2: { VAYL_ASSIGN_OR_RETURN(entry.mtime, read_optional_string(value, key)); break; }
      }
      return ok_status();
    }));
    return entry;
  }

  Result<EntityFileClaim> read_claim(od::object& object) {
    EntityFileClaim claim;
    VAYL_TRY(read_members(object, kClaimMembers, 3, [&](int index, od::value& value, std::string_view key) -> Status {
      switch (index) {
        case 0: { VAYL_ASSIGN_OR_RETURN(claim.run_id, read_string(value, key)); break; }
        case 1: { VAYL_ASSIGN_OR_RETURN(claim.acquired_at, read_string(value, key)); break; }
        case 2: { VAYL_ASSIGN_OR_RETURN(claim.expires_at, read_string(value, key)); break; }
        case 3: { VAYL_ASSIGN_OR_RETURN(claim.size, read_size(value, key)); break; }
        case 4: { VAYL_ASSIGN_OR_RETURN(claim.mtime, read_optional_string(value, key)); break; }
      }
      return ok_status();
    }));
    return claim;
  }

  // A map of uri to record; a uri named twice keeps the later entry.
  template <class T>
  Status read_map(od::value& value, std::string_view key, std::map<std::string, T>& out,
                  Result<T> (StateReader::*read_entry)(od::object&)) {
    od::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) {
      return invalid_type(value, key, "an object");
    }
    for (auto member : object) {
      od::field field;
      if (std::move(member).get(field) != simdjson::SUCCESS) return malformed();
      std::string_view uri;
      if (field.unescaped_key().get(uri) != simdjson::SUCCESS) return malformed();
      std::string owned(uri);
      od::value entry_value = field.value();
      od::object entry_object;
      if (entry_value.get_object().get(entry_object) != simdjson::SUCCESS) {
        return invalid_type(entry_value, owned, "an object");
      }
      VAYL_ASSIGN_OR_RETURN(T entry, (this->*read_entry)(entry_object));
      out.insert_or_assign(std::move(owned), std::move(entry));
    }
    return ok_status();
  }

  const simdjson::padded_string& json_;
};

StateLocation::Local const* local_of(const StateLocation& location) {
  return std::get_if<StateLocation::Local>(&location.value);
}

// The client that reaches `location`: a local client for a local file, else the storage's client
// from the cache (built on first use) under `label`.
Result<const StorageClient*> client_for(StorageClientCache& cache, const StorageResolver& resolver,
                                        const StateLocation& location, std::string_view label,
                                        const LocalStorageClient& local) {
  if (local_of(location) != nullptr) return static_cast<const StorageClient*>(&local);
  const auto& remote = std::get<StateLocation::Remote>(location.value);
  return storage_client_for(cache, resolver, remote.storage, label);
}

}  // namespace

EntityState empty_entity_state(std::string_view entity_name) {
  EntityState state;
  state.entity = std::string(entity_name);
  return state;
}

Result<EntityState> parse_entity_state(std::string_view bytes) {
  simdjson::padded_string json(bytes);
  {
    simdjson::dom::parser validator;
    simdjson::dom::element root;
    simdjson::error_code code = validator.parse(json).get(root);
    if (code != simdjson::SUCCESS) {
      return Error::message(fmt::format("invalid state JSON: {}", simdjson::error_message(code)));
    }
  }
  od::parser parser;
  od::document doc;
  if (parser.iterate(json).get(doc) != simdjson::SUCCESS) {
    return Error::message("invalid state JSON");
  }
  StateReader reader(json);
  VAYL_ASSIGN_OR_RETURN(EntityState state, reader.read_root(doc));
  if (state.schema == kStateSchemaV1) {
    state.schema = std::string(kStateSchemaV2);
    state.claims.clear();
  }
  return state;
}

Result<std::string> serialize_entity_state(const EntityState& state) {
  json::Writer w(json::Layout::kPretty);
  w.begin_object()
      .field("schema", state.schema)
      .field("entity", state.entity)
      .field_or_null("updated_at", state.updated_at);
  w.key("files").begin_object();
  for (const auto& [uri, file] : state.files) {
    w.key(uri)
        .begin_object()
        .field("processed_at", file.processed_at)
        .field_uint_or_null("size", file.size)
        .field_or_null("mtime", file.mtime)
        .end_object();
  }
  w.end_object();
  w.key("claims").begin_object();
  for (const auto& [uri, claim] : state.claims) {
    w.key(uri)
        .begin_object()
        .field("run_id", claim.run_id)
        .field("acquired_at", claim.acquired_at)
        .field("expires_at", claim.expires_at)
        .field_uint_or_null("size", claim.size)
        .field_or_null("mtime", claim.mtime)
        .end_object();
  }
  w.end_object();
  w.end_object();
  return std::move(w).finish();
}

Result<EntityState> check_state_identity(std::string_view entity_name, EntityState state) {
  if (state.schema != kStateSchemaV1 && state.schema != kStateSchemaV2) {
    return core_config(fmt::format("entity.name={} state schema mismatch: expected {} or {}, got {}",
                                   entity_name, kStateSchemaV1, kStateSchemaV2, state.schema));
  }
  if (state.entity != entity_name) {
    return core_config(fmt::format("entity.name={} state entity mismatch: expected {}, got {}",
                                   entity_name, entity_name, state.entity));
  }
  return state;
}

Result<LoadedEntityState> load_entity_state(const StorageResolver& resolver,
                                            StorageClientCache& cache, const EntityConfig& entity) {
  VAYL_ASSIGN_OR_RETURN(ResolvedLocation resolved, resolve_state_location(resolver, entity));
  VAYL_ASSIGN_OR_RETURN(StateLocation location, state_target_kind(resolved));
  return read_entity_state(cache, resolver, entity.name, location);
}

Result<LoadedEntityState> read_entity_state(StorageClientCache& cache,
                                            const StorageResolver& resolver,
                                            std::string_view entity_name,
                                            const StateLocation& location) {
  LocalStorageClient local;
  VAYL_ASSIGN_OR_RETURN(const StorageClient* client,
                        client_for(cache, resolver, location,
                                   fmt::format("entity.name={}", entity_name), local));
  VAYL_ASSIGN_OR_RETURN(std::optional<VersionedObject> found,
                        client->read_versioned(location.uri()));
  if (!found.has_value()) {
    return LoadedEntityState{empty_entity_state(entity_name), location, std::nullopt, false};
  }
  VAYL_ASSIGN_OR_RETURN(EntityState parsed, parse_entity_state(found->content));
  VAYL_ASSIGN_OR_RETURN(EntityState state, check_state_identity(entity_name, std::move(parsed)));
  return LoadedEntityState{std::move(state), location, std::move(found->version), true};
}

StateWriteOutcome write_entity_state(StorageClientCache& cache, const StorageResolver& resolver,
                                     const LoadedEntityState& loaded) {
  EntityState copy = loaded.state;
  copy.schema = std::string(kStateSchemaV2);
  Result<std::string> bytes = serialize_entity_state(copy);
  if (!bytes.ok()) return StateFailed{bytes.take_error()};
  LocalStorageClient local;
  Result<const StorageClient*> client =
      client_for(cache, resolver, loaded.location, "entity state", local);
  if (!client.ok()) return StateFailed{client.take_error()};
  Result<std::optional<std::string>> written =
      (*client)->write_conditional(loaded.location.uri(), loaded.version, *bytes);
  if (!written.ok()) return StateFailed{written.take_error()};
  if (!written->has_value()) return StateConflict{};
  return StateWritten{std::move(**written)};
}

StateDeleteOutcome delete_entity_state(StorageClientCache& cache, const StorageResolver& resolver,
                                       const LoadedEntityState& loaded) {
  LocalStorageClient local;
  Result<const StorageClient*> client =
      client_for(cache, resolver, loaded.location, "entity state", local);
  if (!client.ok()) return StateFailed{client.take_error()};
  Result<std::optional<std::string>> deleted =
      (*client)->delete_conditional(loaded.location.uri(), loaded.version);
  if (!deleted.ok()) return StateFailed{deleted.take_error()};
  if (!deleted->has_value()) return StateConflict{};
  return StateDeleted{};
}

}  // namespace vayl
