// Sink section reader: write modes, targets, archive and the accepted-only blocks.
#include "engine/config/sink_reader.h"

#include <gtest/gtest.h>

#include "tests/engine/config/config_test_util.h"

namespace vayl {
namespace {

using testing_config::message_of;
using testing_config::ReaderCase;
using testing_config::value_of;

// The fixtures spell out a whole document with its `sink` key, while the reader receives only the
// value under that key. The Result is returned unopened so that a test can compare its message or
// assert success first.
Result<SinkConfig> sink(const char* yaml) { return parse_sink_config(value_of(yaml, "sink")); }

// Several rows carry a second fault on purpose, to fix the order of reading. `{rejected: {format:
// csv}}` also lacks `accepted`, yet the missing rejected path must be reported.
TEST(ConfigSinkReader, Refusals) {
  // Folding does not turn a hyphen into an underscore, so `merge-scd2` is refused. Null `rejected`
  // and `archive` blocks are errors, not absent blocks. Setting both `storage` and `filesystem` is
  // refused even when they name the same thing, as the row with `a` twice shows. The targets also
  // differ in their keys: `options` is unknown under `rejected`, and `filesystem` is unknown under
  // `archive`.
  const ReaderCase cases[] = {
      {"sink: {accepted: {format: parquet, path: out}}\n", ""},
      {"sink:\n", "expected map at sink"},
      {"sink: {}\n", "missing required field sink.accepted"},
      {"sink: {accepted: ~}\n", "expected map at sink.accepted"},
      {"sink: {accepted: {format: parquet, path: out}, extra: 1}\n", "unknown field sink.extra"},
      {"sink: {write_mode: merge-scd2, accepted: {format: parquet, path: out}}\n",
       "unsupported value at sink.write_mode: merge-scd2 (allowed: overwrite, append, merge_scd1, "
       "merge_scd2)"},
      {"sink: {write_mode: '', accepted: {format: parquet, path: out}}\n",
       "unsupported value at sink.write_mode:  (allowed: overwrite, append, merge_scd1, merge_scd2)"},
      // The write mode is read before the targets; rejected and archive before accepted.
      {"sink: {write_mode: upsert, accepted: 3}\n",
       "unsupported value at sink.write_mode: upsert (allowed: overwrite, append, merge_scd1, "
       "merge_scd2)"},
      {"sink: {rejected: {format: csv}}\n", "missing required field sink.rejected.path"},
      {"sink: {archive: [x]}\n", "expected map at sink.archive"},
      {"sink: {archive: ~, accepted: {format: parquet, path: out}}\n", "expected map at sink.archive"},
      {"sink: {rejected: ~, accepted: {format: parquet, path: out}}\n", "expected map at sink.rejected"},
      {"sink: {archive: {filesystem: lake}, accepted: {format: parquet, path: out}}\n",
       "unknown field sink.archive.filesystem"},
      {"sink: {rejected: {format: csv, path: r, options: {}}, accepted: {format: parquet, path: o}}\n",
       "unknown field sink.rejected.options"},
      {"sink: {rejected: {format: csv, path: r, storage: a, filesystem: b}, accepted: {}}\n",
       "sink.rejected.storage and sink.rejected.filesystem are mutually exclusive"},
      {"sink: {accepted: {format: parquet, path: o, storage: a, filesystem: a}}\n",
       "sink.accepted.storage and sink.accepted.filesystem are mutually exclusive"},
      {"sink: {accepted: {path: out}}\n", "missing required field sink.accepted.format"},
      {"sink: {accepted: {format: parquet}}\n", "missing required field sink.accepted.path"},
      {"sink: {accepted: {format: parquet, path: ~}}\n", "expected string at sink.accepted.path"},
  };
  // The comparison covers the full text, so rewording a message in the reader means changing its
  // row here too.
  for (const ReaderCase& c : cases) {
    EXPECT_EQ(message_of(sink(c.yaml)), c.message) << c.yaml;
  }
}

// These rows cover the blocks nested in the accepted target, where each error path must name the
// full route down to the bad value.
TEST(ConfigSinkReader, AcceptedBlocks) {
  // A duckdb block is checked against the format before its own shape, so `duckdb: 7` under
  // parquet complains about the format. The format is printed in quotes with inner quotes escaped:
  // `a"b` appears with a backslash before its quote. With format duckdb, a connection can stand in
  // for the path, but a blank one cannot, hence the missing path for `'  '`. Partition entries
  // carry the index inside the path: in `[{column: a}, day]` the text `day` fails at
  // `partition_spec[1]`.
  const ReaderCase cases[] = {
      {"sink: {accepted: {format: parquet, path: o, options: {row_group_size: 0}}}\n", ""},
      {"sink: {accepted: {format: parquet, path: o, options: {row_group_size: -1}}}\n",
       "expected positive integer at sink.accepted.options.row_group_size"},
      {"sink: {accepted: {format: parquet, path: o, options: {level: 3}}}\n",
       "unknown field sink.accepted.options.level"},
      {"sink: {accepted: {format: parquet, path: o, options: ~}}\n",
       "expected map at sink.accepted.options"},
      {"sink: {accepted: {format: delta, path: o, merge: {scd2: ~}}}\n",
       "expected map at sink.accepted.merge.scd2"},
      // scd2 is read before the column lists.
      {"sink: {accepted: {format: delta, path: o, merge: {ignore_columns: x, scd2: {flag: y}}}}\n",
       "unknown field sink.accepted.merge.scd2.flag"},
      {"sink: {accepted: {format: delta, path: o, merge: {ignore_columns: x}}}\n",
       "expected array at sink.accepted.merge.ignore_columns"},
      {"sink: {accepted: {format: delta, path: o, merge: {compare_columns: [a, 1]}}}\n",
       "expected string at sink.accepted.merge.compare_columns[1]"},
      {"sink: {accepted: {format: delta, path: o, partition_by: [day, 2]}}\n",
       "expected string at sink.accepted.partition_by[1]"},
      {"sink: {accepted: {format: delta, path: o, delta: {table: 5}}}\n",
       "expected string at sink.accepted.delta.table"},
      {"sink: {accepted: {format: iceberg, path: o, iceberg: {warehouse: w}}}\n",
       "unknown field sink.accepted.iceberg.warehouse"},
      {"sink: {accepted: {format: parquet, path: o, duckdb: {table: t}}}\n",
       "sink.accepted.duckdb is only valid when format is \"duckdb\" (found format=\"parquet\")"},
      {"sink: {accepted: {format: parquet, path: o, duckdb: 7}}\n",  // even when malformed
       "sink.accepted.duckdb is only valid when format is \"duckdb\" (found format=\"parquet\")"},
      {"sink: {accepted: {format: 'a\"b', path: o, duckdb: {}}}\n",
       "sink.accepted.duckdb is only valid when format is \"duckdb\" (found format=\"a\\\"b\")"},
      {"sink: {accepted: {format: duckdb, duckdb: {table: t, connection: 'md:x'}}}\n", ""},
      {"sink: {accepted: {format: duckdb, duckdb: {table: t, connection: '  '}}}\n",
       "missing required field sink.accepted.path"},
      {"sink: {accepted: {format: duckdb, path: p, duckdb: {schema: s}}}\n",
       "missing required field sink.accepted.duckdb.table"},
      {"sink: {accepted: {format: iceberg, path: o, partition_spec: {column: a}}}\n",
       "expected array at sink.accepted.partition_spec"},
      {"sink: {accepted: {format: iceberg, path: o, partition_spec: ~}}\n",
       "expected array at sink.accepted.partition_spec"},
      {"sink: {accepted: {format: iceberg, path: o, partition_spec: [{column: a}, day]}}\n",
       "expected map at sink.accepted.partition_spec[1]"},
      {"sink: {accepted: {format: iceberg, path: o, partition_spec: [{transform: day}]}}\n",
       "missing required field sink.accepted.partition_spec[0].column"},
      {"sink: {accepted: {format: iceberg, path: o, partition_spec: [{column: a, by: x}]}}\n",
       "unknown field sink.accepted.partition_spec[0].by"},
  };
  for (const ReaderCase& c : cases) {
    EXPECT_EQ(message_of(sink(c.yaml)), c.message) << c.yaml;
  }
}

// Covers what the reader fills in by itself: the write mode, the archive path and the partition
// transform, as well as the copies of the write mode kept in the targets.
TEST(ConfigSinkReader, DefaultsAndWriteModeCopies) {
  auto s = sink("sink: {accepted: {format: parquet, path: out}}\n");
  ASSERT_TRUE(s.ok());
  // No write mode is given in the YAML, so Overwrite is the reader's default.
  EXPECT_EQ(s->write_mode, WriteMode::Overwrite);
  EXPECT_FALSE(s->rejected || s->archive);
  // Comparing with a default-built target that has just these two fields set checks the rest at
  // once: an optional block filled in by the reader would break the equality.
  SinkTargetConfig plain;
  plain.format = "parquet";
  plain.path = "out";
  EXPECT_EQ(s->accepted, plain);

  // The quotes keep the blanks around `MERGE_SCD2`, so the word must be trimmed and lowercased to
  // match. `'bucket[4]'` is quoted because bare brackets have a meaning of their own inside a YAML
  // flow list.
  auto m = sink(R"(
sink:
  write_mode: '  MERGE_SCD2 '
  rejected: {format: csv, path: rej, filesystem: lake}
  archive: {storage: cold}
  accepted:
    format: delta
    path: tables/orders
    storage: lake
    merge: {compare_columns: [a], scd2: {valid_to_column: until}}
    partition_spec: [{column: day}, {column: id, transform: 'bucket[4]'}]
)");
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(m->write_mode, WriteMode::MergeScd2);
  // The sink's single write mode is copied into both targets, so code that holds only a target can
  // still read it. A change to how the mode is set must keep all three values equal.
  EXPECT_EQ(m->accepted.write_mode, WriteMode::MergeScd2);
  EXPECT_EQ(m->rejected->write_mode, WriteMode::MergeScd2);
  // The rejected target was written with `filesystem: lake`; both spellings end up in the one
  // `storage` field, which is why giving both is an error.
  EXPECT_EQ(m->rejected->storage, "lake");
  // The archive block names only its storage, so the path falls back to `archive`.
  EXPECT_EQ(m->archive->path, "archive");
  EXPECT_EQ(m->archive->storage, "cold");
  EXPECT_EQ(m->accepted.merge->scd2->valid_to_column, "until");
  // Naming one scd2 column does not fill in the others, so an absent name stays distinguishable
  // from a chosen one.
  EXPECT_FALSE(m->accepted.merge->scd2->current_flag_column.has_value());
  EXPECT_FALSE(m->accepted.merge->ignore_columns.has_value());
  // The size is asserted first because the next lines index both entries.
  ASSERT_EQ(m->accepted.partition_spec->size(), 2u);
  // The `day` entry has no transform and gets `identity`; the other entry's transform is kept as
  // plain text, with its argument unparsed.
  EXPECT_EQ((*m->accepted.partition_spec)[0].transform, "identity");
  EXPECT_EQ((*m->accepted.partition_spec)[1].transform, "bucket[4]");

  // Null counts as absent for these two fields, in contrast to the null `rejected` and `archive`
  // blocks, which are refused.
  auto nulls = sink("sink: {write_mode: ~, accepted: {format: parquet, path: o, partition_by: ~}}\n");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls->write_mode, WriteMode::Overwrite);
  EXPECT_FALSE(nulls->accepted.partition_by.has_value());
}

// A duckdb target may leave out its path when it has a connection; the three documents try an
// absent path, a null path and a path without a connection.
TEST(ConfigSinkReader, DuckdbTargets) {
  auto d = sink("sink: {accepted: {format: duckdb, duckdb: {table: t, connection: ' md:db ', token: ' '}}}\n");
  ASSERT_TRUE(d.ok()) << d.error().display();
  // Without a path the field holds an empty string, not an absent value, so code that uses it has
  // to look at the connection too.
  EXPECT_EQ(d->accepted.path, "");
  // Blankness is judged on the trimmed text but the original is what gets stored: ` md:db ` is not
  // blank, so it satisfies the rule and keeps its outer spaces.
  EXPECT_EQ(d->accepted.duckdb->connection, " md:db ");  // stored untrimmed
  EXPECT_FALSE(d->accepted.duckdb->token.has_value());    // blank counts as absent
  // A null path is accepted here because the connection makes it unnecessary; for the parquet
  // target in the refusal table the same null gives `expected string`.
  auto null_path = sink("sink: {accepted: {format: duckdb, path: ~, duckdb: {table: t, connection: c}}}\n");
  ASSERT_TRUE(null_path.ok());
  EXPECT_EQ(null_path->accepted.path, "");
  // The blank-means-absent rule does not reach the table name: `' '` satisfies the required field
  // and is stored as it is. The path alone is enough here, with no connection given.
  auto with_path = sink("sink: {accepted: {format: duckdb, path: db.duckdb, duckdb: {table: ' '}}}\n");
  ASSERT_TRUE(with_path.ok());
  EXPECT_EQ(with_path->accepted.duckdb->table, " ");
  EXPECT_EQ(with_path->accepted.path, "db.duckdb");
}

}  // namespace
}  // namespace vayl
