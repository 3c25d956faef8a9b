// Variables and templates: ${VAR} expansion over maps of 10 to 10000 variables (each referring to
// the next, in chains of 8), and {{NAME}} rendering of a path with four placeholders.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/vars/expansion.h"
#include "engine/vars/templates.h"

namespace {

vayl::VariableMap chained_variables(int count) {
  vayl::VariableMap vars;
  for (int i = 0; i < count; ++i) {
    std::string name = "VAR_" + std::to_string(i);
    vars[name] = (i % 8 == 7) ? "/data/segment" : "${VAR_" + std::to_string(i + 1) + "}/x";
  }
  return vars;
}

void BM_ResolveVariables(benchmark::State& state) {
  vayl::VariableMap vars = chained_variables(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto resolved = vayl::resolve_variables(vars, {}, {});
    benchmark::DoNotOptimize(resolved);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ResolveVariables)->Arg(10)->Arg(1000)->Arg(10000);

void BM_RenderTemplate(benchmark::State& state) {
  vayl::VariableMap vars{{"root", "/data/landing"}, {"domain.incoming_dir", "/data/in/sales"},
                         {"env", "prod"}, {"day", "2026-01-02"}};
  const std::string text = "{{ root }}/{{domain.incoming_dir}}/{{env}}/orders/{{day}}/*.csv";
  for (auto _ : state) {
    auto rendered = vayl::render_template(text, vars, "entities.source.path", "orders");
    benchmark::DoNotOptimize(rendered);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderTemplate);

}  // namespace

BENCHMARK_MAIN();
