// Reading configurations: YAML scanning into the node tree, and the section readers over it, for
// generated configurations of 10 to 1000 entities (each about 40 lines).
#include <benchmark/benchmark.h>

#include <string>

#include "engine/config/root_reader.h"
#include "engine/config/yaml.h"

namespace {

std::string generated_config(int entities) {
  std::string text =
      "version: '1'\nstorages:\n  definitions:\n    - {name: local, type: local}\n"
      "    - {name: lake, type: s3, bucket: b, region: r}\nentities:\n";
  for (int i = 0; i < entities; ++i) {
    std::string n = std::to_string(i);
    text += "  - name: entity_" + n + "\n"
            "    incremental_mode: file\n"
            "    source:\n"
            "      format: csv\n"
            "      path: landing/entity_" + n + "/*.csv\n"
            "      storage: lake\n"
            "      options: {separator: ',', header: true, null_values: ['', NA]}\n"
            "    sink:\n"
            "      write_mode: append\n"
            "      accepted: {format: parquet, path: out/entity_" + n + ", options: {compression: zstd}}\n"
            "      rejected: {format: csv, path: rejected/entity_" + n + "}\n"
            "    policy: {severity: reject}\n"
            "    schema:\n"
            "      primary_key: [id]\n"
            "      columns:\n";
    for (int c = 0; c < 12; ++c) {
      text += "        - {name: col_" + std::to_string(c) + ", type: string, nullable: true}\n";
    }
    // The masked col_1 is one of the twelve columns written above, so that loop must keep running
    // at least twice.
    text += "    pii:\n      columns:\n        - {name: col_1, strategy: mask}\n";
  }
  return text;
}

void BM_YamlScan(benchmark::State& state) {
  std::string text = generated_config(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto docs = vayl::parse_yaml_text(text);
    // SkipWithError does not leave the body: the rest of this pass still runs and the loop ends at
    // its next test.
    if (!docs.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(docs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_YamlScan)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_RootSections(benchmark::State& state) {
  std::string text = generated_config(static_cast<int>(state.range(0)));
  // Scanned once outside the timed loop, so the measurement covers the section readers alone.
  auto docs = vayl::parse_yaml_text(text);
  if (!docs.ok()) {
    state.SkipWithError("parse failed");
    // Returning here keeps the loop from indexing a result that holds no documents.
    return;
  }
  for (auto _ : state) {
    auto config = vayl::parse_root_document((*docs)[0]);
    if (!config.ok()) state.SkipWithError(config.error().display().c_str());
    benchmark::DoNotOptimize(config);
  }
  // Counted in entities, not documents, so the rates for 10 and 1000 compare directly: 5
  // iterations at 1000 count as 5000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RootSections)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
