// PreparedCommit: a snapshot whose manifests and manifest list are written but which no metadata
// file publishes yet (Table::prepare_commit), in the form a catalog that keeps the table's
// metadata takes it: the requirements the commit was built under and the updates that turn the
// table it was built on into the next one.
//
// Requirements (JSON array): {"type":"assert-table-uuid","uuid":...} and
// {"type":"assert-ref-snapshot-id","ref":"main","snapshot-id":<the base's current snapshot, or
// null when it had none>}, so that a catalog refuses the commit once another writer has changed
// the table.
// Updates (JSON array), in this order: for a commit that changes them "add-schema" (with
// "last-column-id") and "set-current-schema" (-1: the schema just added), "add-spec" and
// "set-default-spec" (-1: the partition spec just added); then "add-snapshot" and
// "set-snapshot-ref" (main, a branch, the new snapshot).
//
// Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/tables/iceberg/partition_spec.h"
#include "lib/tables/iceberg/table_metadata.h"
#include "lib/tables/iceberg/types.h"

namespace vayl::iceberg {

struct PreparedCommit {
  TableMetadata metadata;  // the table after the commit (holds `snapshot` as its current one)
  Snapshot snapshot;       // the new snapshot
  std::string base_table_uuid;
  std::optional<int64_t> base_snapshot_id;  // the current snapshot of the table it was built on
  std::optional<Schema> added_schema;       // made current by the commit
  std::optional<PartitionSpec> added_spec;  // made default by the commit

  std::string requirements_json() const;
  std::string updates_json() const;
};

}  // namespace vayl::iceberg
