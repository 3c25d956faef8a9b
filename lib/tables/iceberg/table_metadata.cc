/*
 * Converts Iceberg table metadata between its JSON text and TableMetadata, and answers lookups on
 * the parsed value. Reading accepts format versions 1 and 2, turns the older single-schema and
 * single-spec forms into lists, and checks that the current schema, default spec and current
 * snapshot ids name entries that exist. Members the model has no field for are carried as raw JSON
 * and put back on writing, which produces version 2. The lookups rest on the checks made while
 * reading, so metadata built or edited in memory has to keep the same ids consistent.
 */
#include "lib/tables/iceberg/table_metadata.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/formats/json/reader.h"
#include "lib/formats/json/writer.h"

namespace vayl::iceberg {

// Linear search in which the first entry wins when a key repeats. The view points into this
// snapshot's summary, so it lasts only as long as that entry is neither changed nor moved.
std::optional<std::string_view> Snapshot::summary_value(std::string_view key) const {
  for (const auto& [k, v] : summary) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

// Metadata that came through read_table_metadata has a matching schema, so the fallback to the
// first one only concerns values built in memory. The list must not be empty, since front() on an
// empty vector is undefined.
const Schema& TableMetadata::current_schema() const {
  for (const Schema& s : schemas) {
    if (s.schema_id == current_schema_id) return s;
  }
  return schemas.front();
}

// Follows the same rule as current_schema(): the reader guarantees a match, and partition_specs
// must hold at least one entry.
const PartitionSpec& TableMetadata::default_spec() const {
  for (const PartitionSpec& s : partition_specs) {
    if (s.spec_id == default_spec_id) return s;
  }
  return partition_specs.front();
}

// The pointer refers to an element of the snapshots vector, so adding a snapshot may invalidate
// it.
const Snapshot* TableMetadata::snapshot(int64_t id) const {
  for (const Snapshot& s : snapshots) {
    if (s.snapshot_id == id) return &s;
  }
  return nullptr;
}

// Null has two causes: no current snapshot id is set, or the id names no entry in snapshots. The
// reader uses the second case to reject a dangling id.
const Snapshot* TableMetadata::current_snapshot() const {
  return current_snapshot_id ? snapshot(*current_snapshot_id) : nullptr;
}

std::optional<std::string_view> TableMetadata::property(std::string_view key) const {
  for (const auto& [k, v] : properties) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

namespace {

// Top-level keys that read_table_metadata handles itself; the rest go to other_members and are
// written back. A key the reader and writer learn to handle must be added here too, or it is
// written twice. "schema" and "partition-spec" are listed because their content moves into the
// list forms, while "refs" and the sort order keys are left out because the writer takes them from
// other_members.
constexpr std::string_view kModelled[] = {
    "format-version", "table-uuid", "location", "last-sequence-number", "last-updated-ms", "last-column-id",
    "schemas", "current-schema-id", "partition-specs", "default-spec-id", "last-partition-id", "properties",
    "current-snapshot-id", "snapshots", "snapshot-log", "metadata-log", "schema", "partition-spec",
};

bool modelled(std::string_view key) {
  return std::find(std::begin(kModelled), std::end(kModelled), key) != std::end(kModelled);
}

Result<Snapshot> read_snapshot(const json::Node& node) {
  Snapshot s;
  VAYL_ASSIGN_OR_RETURN(s.snapshot_id, node.member_int64("snapshot-id"));
  VAYL_ASSIGN_OR_RETURN(s.parent_snapshot_id, node.optional_int64("parent-snapshot-id"));
  VAYL_ASSIGN_OR_RETURN(std::optional<int64_t> seq, node.optional_int64("sequence-number"));
  // Version 1 snapshots carry no sequence number, and 0 stands for that.
  s.sequence_number = seq.value_or(0);
  VAYL_ASSIGN_OR_RETURN(s.timestamp_ms, node.member_int64("timestamp-ms"));
  if (node.find("manifest-list") == nullptr) {
    return node.error("snapshots that list manifests without a manifest list are not supported");
  }
  VAYL_ASSIGN_OR_RETURN(std::string_view list, node.member_string("manifest-list"));
  s.manifest_list = std::string(list);
  if (const json::Node* summary = node.find("summary")) {
    VAYL_ASSIGN_OR_RETURN(auto members, summary->as_object());
    for (const auto& m : members) {
      // A summary value that is not a JSON string fails the whole read. Entries keep their order
      // in the file.
      VAYL_ASSIGN_OR_RETURN(std::string_view v, m.value.as_string());
      s.summary.emplace_back(std::string(m.key), std::string(v));
    }
  }
  VAYL_ASSIGN_OR_RETURN(std::optional<int64_t> schema_id, node.optional_int64("schema-id"));
  if (schema_id) s.schema_id = int32_t(*schema_id);
  return s;
}

}  // namespace

Result<TableMetadata> read_table_metadata(std::string_view text) {
  VAYL_ASSIGN_OR_RETURN(json::Document doc, json::parse_document(text, {}));
  const json::Node& root = doc.root();
  if (!root.is_object()) return root.error("expected object");
  TableMetadata m;
  VAYL_ASSIGN_OR_RETURN(int64_t version, root.member_int64("format-version"));
  if (version != 1 && version != 2) {
    return root.error(fmt::format("format-version {} is not supported", version));
  }
  m.format_version = int(version);
  VAYL_ASSIGN_OR_RETURN(std::optional<std::string_view> uuid, root.optional_string("table-uuid"));
  if (uuid) m.table_uuid = std::string(*uuid);
  VAYL_ASSIGN_OR_RETURN(std::string_view location, root.member_string("location"));
  m.location = std::string(location);
  VAYL_ASSIGN_OR_RETURN(std::optional<int64_t> last_seq, root.optional_int64("last-sequence-number"));
  m.last_sequence_number = last_seq.value_or(0);
  VAYL_ASSIGN_OR_RETURN(m.last_updated_ms, root.member_int64("last-updated-ms"));
  VAYL_ASSIGN_OR_RETURN(int64_t last_column, root.member_int64("last-column-id"));
  m.last_column_id = int32_t(last_column);

  // The list form wins when both are present; the single "schema" member is read only when
  // "schemas" is absent.
  if (const json::Node* schemas = root.find("schemas")) {
    VAYL_ASSIGN_OR_RETURN(auto elements, schemas->as_array());
    for (const json::Node& s : elements) {
      VAYL_ASSIGN_OR_RETURN(Schema schema, read_schema_json(s));
      m.schemas.push_back(std::move(schema));
    }
    VAYL_ASSIGN_OR_RETURN(std::optional<int64_t> current, root.optional_int64("current-schema-id"));
    // Without "current-schema-id" the first schema becomes current. An empty list gives id 0 here
    // and is then refused by the check below, as no schema can match.
    m.current_schema_id = int32_t(current.value_or(m.schemas.empty() ? 0 : m.schemas.front().schema_id));
  } else {
    VAYL_ASSIGN_OR_RETURN(const json::Node& schema, root.member("schema"));
    VAYL_ASSIGN_OR_RETURN(Schema s, read_schema_json(schema));
    m.current_schema_id = s.schema_id;
    m.schemas.push_back(std::move(s));
  }
  if (std::none_of(m.schemas.begin(), m.schemas.end(),
                   [&](const Schema& s) { return s.schema_id == m.current_schema_id; })) {
    return root.error(fmt::format("current-schema-id {} names no schema", m.current_schema_id));
  }

  if (const json::Node* specs = root.find("partition-specs")) {
    VAYL_ASSIGN_OR_RETURN(auto elements, specs->as_array());
    for (const json::Node& s : elements) {
      VAYL_ASSIGN_OR_RETURN(PartitionSpec spec, read_partition_spec_json(s));
      m.partition_specs.push_back(std::move(spec));
    }
    VAYL_ASSIGN_OR_RETURN(std::optional<int64_t> def, root.optional_int64("default-spec-id"));
    // An absent "default-spec-id" means spec 0, which must still be one of the listed specs to
    // pass the check below.
    m.default_spec_id = int32_t(def.value_or(0));
  } else if (const json::Node* spec = root.find("partition-spec")) {
    VAYL_ASSIGN_OR_RETURN(PartitionSpec s, read_partition_fields_json(*spec));
    m.partition_specs.push_back(std::move(s));
  } else {
    // With neither form present the table is unpartitioned, and one empty spec keeps
    // default_spec() usable.
    m.partition_specs.push_back(PartitionSpec{});
  }
  if (std::none_of(m.partition_specs.begin(), m.partition_specs.end(),
                   [&](const PartitionSpec& s) { return s.spec_id == m.default_spec_id; })) {
    return root.error(fmt::format("default-spec-id {} names no partition spec", m.default_spec_id));
  }
  VAYL_ASSIGN_OR_RETURN(std::optional<int64_t> last_partition, root.optional_int64("last-partition-id"));
  if (last_partition) {
    m.last_partition_id = int32_t(*last_partition);
  } else {
    // Iceberg numbers partition fields from 1000, so 999 means none assigned yet. Specs with
    // fields 1000 and 1001 give 1001, and the next new field can take 1002 without reusing an id.
    // All specs count, not just the default one.
    m.last_partition_id = 999;
    for (const PartitionSpec& s : m.partition_specs) {
      for (const PartitionField& f : s.fields) m.last_partition_id = std::max(m.last_partition_id, f.field_id);
    }
  }

  if (const json::Node* props = root.find("properties")) {
    VAYL_ASSIGN_OR_RETURN(auto members, props->as_object());
    for (const auto& p : members) {
      VAYL_ASSIGN_OR_RETURN(std::string_view v, p.value.as_string());
      m.properties.emplace_back(std::string(p.key), std::string(v));
    }
  }
  VAYL_ASSIGN_OR_RETURN(std::optional<int64_t> current, root.optional_int64("current-snapshot-id"));
  // Some writers store -1 for a table without a snapshot; it is read the same as an absent member.
  if (current && *current != -1) m.current_snapshot_id = *current;
  if (const json::Node* snapshots = root.find("snapshots")) {
    VAYL_ASSIGN_OR_RETURN(auto elements, snapshots->as_array());
    for (const json::Node& s : elements) {
      VAYL_ASSIGN_OR_RETURN(Snapshot snap, read_snapshot(s));
      m.snapshots.push_back(std::move(snap));
    }
  }
  // Has to come after the snapshots are loaded, because current_snapshot() searches them.
  if (m.current_snapshot_id && m.current_snapshot() == nullptr) {
    return root.error(fmt::format("current-snapshot-id {} names no snapshot", *m.current_snapshot_id));
  }
  if (const json::Node* log = root.find("snapshot-log")) {
    VAYL_ASSIGN_OR_RETURN(auto elements, log->as_array());
    for (const json::Node& e : elements) {
      SnapshotLogEntry entry;
      VAYL_ASSIGN_OR_RETURN(entry.timestamp_ms, e.member_int64("timestamp-ms"));
      VAYL_ASSIGN_OR_RETURN(entry.snapshot_id, e.member_int64("snapshot-id"));
      m.snapshot_log.push_back(entry);
    }
  }
  if (const json::Node* log = root.find("metadata-log")) {
    VAYL_ASSIGN_OR_RETURN(auto elements, log->as_array());
    for (const json::Node& e : elements) {
      MetadataLogEntry entry;
      VAYL_ASSIGN_OR_RETURN(entry.timestamp_ms, e.member_int64("timestamp-ms"));
      VAYL_ASSIGN_OR_RETURN(std::string_view file, e.member_string("metadata-file"));
      entry.metadata_file = std::string(file);
      m.metadata_log.push_back(std::move(entry));
    }
  }
  for (const auto& member : root.members()) {
    // The value is kept as JSON text, which lets the writer emit it without knowing its structure.
    if (!modelled(member.key)) m.other_members.emplace_back(std::string(member.key), member.value.to_json());
  }
  return m;
}

// The optional parent and schema ids are left out when unset rather than written as null. The
// summary object is written even when it has no entries.
void write_snapshot_json(json::Writer& w, const Snapshot& s) {
  w.begin_object();
  w.key("snapshot-id").int64(s.snapshot_id);
  if (s.parent_snapshot_id) w.key("parent-snapshot-id").int64(*s.parent_snapshot_id);
  w.key("sequence-number").int64(s.sequence_number);
  w.key("timestamp-ms").int64(s.timestamp_ms);
  w.field("manifest-list", s.manifest_list);
  w.key("summary").begin_object();
  for (const auto& [k, v] : s.summary) w.field(k, v);
  w.end_object();
  if (s.schema_id) w.key("schema-id").int64(*s.schema_id);
  w.end_object();
}

std::string write_table_metadata(const TableMetadata& m) {
  json::Writer w(json::Layout::kPretty);
  w.begin_object();
  // Written as version 2 whatever m.format_version says, so a version 1 table that is read and
  // written again comes out upgraded, with its schema and spec in list form.
  w.key("format-version").int64(2);
  w.field("table-uuid", m.table_uuid);
  w.field("location", m.location);
  w.key("last-sequence-number").int64(m.last_sequence_number);
  w.key("last-updated-ms").int64(m.last_updated_ms);
  w.key("last-column-id").int64(m.last_column_id);
  w.key("current-schema-id").int64(m.current_schema_id);
  w.key("schemas").begin_array();
  for (const Schema& s : m.schemas) write_schema_json(w, s);
  w.end_array();
  w.key("default-spec-id").int64(m.default_spec_id);
  w.key("partition-specs").begin_array();
  for (const PartitionSpec& s : m.partition_specs) write_partition_spec_json(w, s);
  w.end_array();
  w.key("last-partition-id").int64(m.last_partition_id);
  w.key("properties").begin_object();
  for (const auto& [k, v] : m.properties) w.field(k, v);
  w.end_object();
  // Left out when there is no current snapshot, which the reader treats the same as -1.
  if (m.current_snapshot_id) w.key("current-snapshot-id").int64(*m.current_snapshot_id);
  w.key("snapshots").begin_array();
  for (const Snapshot& s : m.snapshots) write_snapshot_json(w, s);
  w.end_array();
  w.key("snapshot-log").begin_array();
  for (const SnapshotLogEntry& e : m.snapshot_log) {
    w.begin_object().key("timestamp-ms").int64(e.timestamp_ms).key("snapshot-id").int64(e.snapshot_id).end_object();
  }
  w.end_array();
  w.key("metadata-log").begin_array();
  for (const MetadataLogEntry& e : m.metadata_log) {
    w.begin_object().key("timestamp-ms").int64(e.timestamp_ms).field("metadata-file", e.metadata_file).end_object();
  }
  w.end_array();
  bool sort_orders = false, default_order = false;
  for (const auto& [k, v] : m.other_members) {
    // "refs" is rebuilt below; copying it here as well would give the object two members of that
    // name.
    if (k == "refs") continue;
    sort_orders |= k == "sort-orders";
    default_order |= k == "default-sort-order-id";
    w.key(k).raw(v);
  }
  // Version 2 requires both sort order members. Each is filled in on its own when the table read
  // did not have it, with order 0 and no fields meaning unsorted.
  if (!sort_orders) w.key("sort-orders").raw(R"([{"order-id":0,"fields":[]}])");
  if (!default_order) w.key("default-sort-order-id").int64(0);
  // Branches other than main are kept; main follows the current snapshot.
  w.key("refs").begin_object();
  // With stored refs main at 5 and audit at 3, and current snapshot 7, the output has main at 7
  // and audit at 3. Without a current snapshot no main is written.
  if (m.current_snapshot_id) {
    w.key("main").begin_object().key("snapshot-id").int64(*m.current_snapshot_id).field("type", "branch").end_object();
  }
  for (const auto& [k, v] : m.other_members) {
    if (k != "refs") continue;
    Result<json::Document> refs = json::parse_document(v, {});
    // Stored text that does not parse as an object adds no refs; the object opened above is still
    // closed after the loop.
    if (!refs.ok() || !refs.value().root().is_object()) break;
    for (const auto& ref : refs.value().root().members()) {
      if (ref.key != "main") w.key(ref.key).raw(ref.value.to_json());
    }
  }
  w.end_object();
  w.end_object();
  Result<std::string> text = std::move(w).finish();
  // An empty string is the only sign that the JSON writer failed, since this function returns no
  // Result.
  return text.ok() ? std::move(text).value() : std::string();
}

}  // namespace vayl::iceberg
