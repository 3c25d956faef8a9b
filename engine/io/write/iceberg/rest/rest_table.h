// The table steps of an Iceberg write and seed read through a REST catalog: the namespace, the
// table the catalog holds (loaded or created), the commit of a prepared snapshot, and the scan of
// the current snapshot's columns for a seed.
//
// The catalog keeps the table's metadata; the data files, manifests and manifest lists are written
// by the table code into the table's store (the ObjectStore rooted at the configured table
// location). A table the catalog holds at another location is refused, since its files would not
// lie in that store.
//
// Commits carry the requirements assert-table-uuid and assert-ref-snapshot-id (main as loaded).
//   - answered 200: committed; the catalog's table is read from the answer (an answer without a
//     readable metadata location still counts as committed: the table is then the prepared one and
//     has no metadata location);
//   - refused for a failed requirement (409): a plain append is prepared once more on the table the
//     catalog holds now (same snapshot id and data files, same schema and spec required) and sent
//     again; otherwise, or when the second attempt is refused too, "rest iceberg commit failed: {cause}";
//   - no answer or a 5xx: the outcome is unknown and nothing is sent again:
//     "rest iceberg commit failed: the outcome is unknown ({cause}); snapshot {id} may have been
//      committed to {namespace}.{table}: check the table before writing these rows again"
//     (the data files must then be kept).
//
// Errors are Run errors without entity, "{step text}: {cause}" (iceberg_error): "rest catalog
// namespace_exists check failed", "rest catalog namespace create failed", "rest catalog
// table_exists check failed", "rest catalog load_table failed", "rest catalog create_table
// failed", "rest iceberg append transaction apply failed", "rest iceberg commit failed"; seeds
// "rest iceberg seed namespace_exists failed", "... table_exists failed", "... load_table failed",
// "... scan build failed", "... collect failed". Causes never hold a credential.
//
// Threading: the caller's thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/write/catalog/catalog_settings.h"
#include "lib/base/object_store.h"
#include "lib/base/result.h"
#include "lib/net/iceberg_rest/rest_catalog.h"
#include "lib/tables/common/record_batch.h"
#include "lib/tables/iceberg/table.h"

namespace vayl {

// A table as the catalog holds it: its metadata location may be absent.
struct RestTable {
  iceberg::Table table;
  std::optional<std::string> metadata_location;
};

// Creates the namespace when the catalog lacks it (one level; its properties are left alone).
Status ensure_rest_namespace(const iceberg_rest::RestCatalogClient& client, std::string_view ns);

// The table of the catalog, or nothing when it does not exist.
Result<std::optional<RestTable>> rest_load_table(const iceberg_rest::RestCatalogClient& client, std::string_view ns,
                                                 std::string_view table, const std::shared_ptr<ObjectStore>& store);

// Creates the table at the store's root with `schema` and, when given, the partition spec.
Result<RestTable> rest_create_iceberg_table(const iceberg_rest::RestCatalogClient& client, std::string_view ns,
                                            std::string_view name, const iceberg::Schema& schema,
                                            const std::optional<std::vector<iceberg::UnboundPartitionField>>& spec,
                                            const std::shared_ptr<ObjectStore>& store);

struct RestCommitRequest {
  std::string_view ns;
  std::string_view table;
  // The table the files were written for: as loaded or created, or a draft of it
  // (Table::with_schema_and_spec) for an overwrite that changes the schema or spec.
  const iceberg::Table* written_for = nullptr;
  const std::vector<iceberg::DataFile>* files = nullptr;
  bool overwrite = false;
  bool retry_on_conflict = false;  // plain appends only
};

// The committed table, or the failure; `*outcome_unknown` tells an unknown outcome (the data
// files must then be kept) from a commit known not to be applied.
Result<RestTable> rest_commit(const iceberg_rest::RestCatalogClient& client, const RestCommitRequest& request,
                              bool* outcome_unknown);

// The columns (by name, in order) of every live data file of the catalog's table; no batches when
// the namespace or the table does not exist. Errors: the seed step texts above.
Result<std::vector<tables::RecordBatch>> rest_seed_scan(const iceberg_rest::RestCatalogClient& client,
                                                        std::string_view ns, std::string_view table,
                                                        const std::shared_ptr<ObjectStore>& store,
                                                        const std::vector<std::string>& columns);

}  // namespace vayl
