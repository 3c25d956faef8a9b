/*
 * Pins the JSON text of entity reports and run summaries. Sample reports are serialized in both
 * layouts, the pretty one is compared byte for byte with a golden file, and the compact one must
 * equal the pretty one with its whitespace removed. Separate tests parse the compact text to tell
 * a key that is left out from one that is written as null, which matters to readers of the
 * reports.
 */
#include "engine/report/report_json.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/engine/report/report_samples.h"

namespace vayl {
namespace {

namespace fs = std::filesystem;

fs::path golden_path(const std::string& name) { return fs::path(VAYL_FIXTURES_DIR) / "report" / name; }

// The golden file's bytes; with VAYL_UPDATE_GOLDEN set the file is rewritten from `actual` first.
std::string golden(const std::string& name, const std::string& actual) {
  // With the variable set, the text is compared with the file just written from it, so such a run
  // shows no regressions. The stream is a temporary and closes at the end of the statement, before
  // the file is opened for reading.
  if (std::getenv("VAYL_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path(name), std::ios::binary) << actual;
  std::ifstream in(golden_path(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string minified(const std::string& json) {
  // Minifying only removes bytes, so a buffer of the input's size is enough; len then gives the
  // length to cut it to.
  std::string out(json.size(), '\0');
  size_t len = 0;
  EXPECT_EQ(simdjson::minify(json.data(), json.size(), out.data(), len), simdjson::SUCCESS);
  out.resize(len);
  return out;
}

// Adding a field to a report type changes the golden text for both layouts at once, because only
// the pretty form is stored and the compact form is derived from it.
template <class Report>
void expect_golden(const Report& report, const std::string& name) {
  Result<std::string> pretty = report_json_pretty(report);
  Result<std::string> compact = report_json_compact(report);
  ASSERT_TRUE(pretty.ok() && compact.ok());
  EXPECT_EQ(*pretty, golden(name, *pretty)) << name;
  // Both layouts carry the same document: an independent minifier makes one of the other, and
  // the compact text parses.
  EXPECT_EQ(minified(*pretty), *compact) << name;
  simdjson::dom::parser parser;
  EXPECT_EQ(parser.parse(*compact).error(), simdjson::SUCCESS);
  // The serialized text ends at the closing brace with no newline, so a golden file saved by an
  // editor that appends one will not match.
  EXPECT_NE(pretty->back(), '\n');
}

TEST(ReportJson, EntityReportsMatchGoldenFiles) {
  expect_golden(testing::full_entity_report(), "entity_full.json");
  expect_golden(testing::bare_entity_report(), "entity_bare.json");
}

TEST(ReportJson, SummariesMatchGoldenFiles) {
  expect_golden(testing::sample_summary(true), "summary.json");
  expect_golden(testing::sample_summary(false), "summary_no_entities.json");
}

// The left-out and null rules, read back through a parser rather than by text.
TEST(ReportJson, OmissionAndNullRules) {
  simdjson::dom::parser parser;
  std::string full = *report_json_compact(testing::full_entity_report());
  simdjson::dom::element e = parser.parse(full);
  // Parquet-like output: table and merge keys absent; unknown metrics null.
  simdjson::dom::object out = e["accepted_output"];
  for (const char* absent : {"table_version", "snapshot_id", "iceberg_catalog_name", "iceberg_database",
                             "iceberg_namespace", "iceberg_table", "delta_catalog_name", "delta_catalog_schema",
                             "delta_catalog_table", "merge_key", "inserted_count", "updated_count", "closed_count",
                             "unchanged_count", "target_rows_before", "target_rows_after", "merge_elapsed_ms"}) {
    // NO_SUCH_FIELD means the key itself is missing; a key holding null would be found without an
    // error.
    EXPECT_EQ(out[absent].error(), simdjson::NO_SUCH_FIELD) << absent;
  }
  EXPECT_TRUE(out["files_written"].is_null());
  EXPECT_TRUE(out["small_files_count"].is_null());
  EXPECT_EQ(double(out["avg_file_size_mb"]), 2.0);
  // The skipped file has its reason; the processed one has none, and four null outputs.
  simdjson::dom::array files = e["files"];
  // Relies on the sample adding its skipped file first and the processed one second.
  EXPECT_EQ(std::string_view(files.at(0)["skip_reason"]), "already_ingested");
  EXPECT_EQ(files.at(1)["skip_reason"].error(), simdjson::NO_SUCH_FIELD);
  EXPECT_TRUE(files.at(1)["output"]["accepted_path"].is_null());
  EXPECT_TRUE(files.at(1)["output"]["archived_path"].is_null());
  // Only batch duplicates: the target count is left out.
  simdjson::dom::object u = e["unique_constraints"].at(0);
  EXPECT_EQ(uint64_t(u["batch_duplicates_count"]), 2u);
  EXPECT_EQ(u["target_duplicates_count"].error(), simdjson::NO_SUCH_FIELD);

  std::string bare = *report_json_compact(testing::bare_entity_report());
  // Parsing again with the same parser reuses its storage, so the elements taken from the full
  // report above must not be read after this line.
  simdjson::dom::element b = parser.parse(bare);
  EXPECT_EQ(b["unique_constraints"].error(), simdjson::NO_SUCH_FIELD);
  EXPECT_EQ(b["entity"]["metadata"].error(), simdjson::NO_SUCH_FIELD);
  EXPECT_EQ(b["sink"]["rejected"].error(), simdjson::NO_SUCH_FIELD);
  EXPECT_EQ(b["sink"]["archive"]["path"].error(), simdjson::NO_SUCH_FIELD);
  EXPECT_EQ(b["source"]["options"].error(), simdjson::NO_SUCH_FIELD);
  // An empty file list is still written as an array, unlike the empty unique constraints, whose
  // key disappears.
  EXPECT_EQ(b["files"].get_array().size(), 0u);

  std::string empty = *report_json_compact(testing::sample_summary(false));
  // Matched as text because this also fixes the key order and shows that the empty entities array
  // closes the document.
  EXPECT_NE(empty.find(R"("results":{"files_total":0,"files_skipped":0,"rows_total":0,"accepted_total":0,)"
                       R"("rejected_total":0,"warnings_total":0,"errors_total":0},"entities":[]})"),
            std::string::npos);
}

TEST(ReportJson, SerializeErrorDisplay) {
  Error e = ReportError::serialize("boom");
  EXPECT_EQ(e.display(), "report serialize error: boom");
  // The typed lookup gives null for an error of another type, so it is asserted before the pointer
  // is used.
  ASSERT_NE(e.as<ReportError>(), nullptr);
  EXPECT_EQ(e.as<ReportError>()->kind(), ReportError::Kind::Serialize);
}

}  // namespace
}  // namespace vayl
