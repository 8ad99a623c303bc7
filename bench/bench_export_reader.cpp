// The export-document reader alone: bytes of a JSON export parsed into import records
// per second, against the raw JSON reader skipping the same text (the tokenizer's own
// bound) — the import's parse cost without the engine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "backup/export_document.h"
#include "backup/export_reader.h"
#include "backup/export_writer.h"
#include "util/json/reader.h"

namespace {

using namespace zentoq;

// 200k keyed nodes with an int and a string property, 1M edges, one in five with a
// float property: the shape of the bench graph, a fifth of its size.
const std::string& export_text() {
  static const std::string text = [] {
    backup::ExportedDatabase doc;
    doc.exported_at = "0";
    doc.schema.etypes = {{1, "knows"}};
    doc.schema.prop_keys = {{1, "num"}, {2, "name"}, {3, "w"}};
    constexpr uint64_t kNodes = 200'000, kEdges = 1'000'000;
    for (uint64_t i = 1; i <= kNodes; ++i) {
      doc.nodes.push_back({i,
                           "k" + std::to_string(i),
                           {{"num", PropertyValue::of_int(static_cast<int64_t>(i))},
                            {"name", PropertyValue::of_string("node number " + std::to_string(i))}}});
    }
    for (uint64_t i = 0; i < kEdges; ++i) {
      backup::NamedValues props;
      if (i % 5 == 0) props.emplace_back("w", PropertyValue::of_float(static_cast<double>(i) / 7));
      doc.edges.push_back({1 + i % kNodes, 1 + (i * 7919) % kNodes, 1, "knows", std::move(props)});
    }
    return backup::json_text(doc, false);
  }();
  return text;
}

void BM_ExportDocumentRead(benchmark::State& state) {
  const std::string& text = export_text();
  for (auto _ : state) {
    auto doc = backup::parse_export_document(text);
    if (!doc) state.SkipWithError("the document did not read");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ExportDocumentRead)->Unit(benchmark::kMillisecond);

void BM_JsonSkip(benchmark::State& state) {
  const std::string& text = export_text();
  for (auto _ : state) {
    json::Reader r(text);
    auto done = r.skip_value();
    if (!done) state.SkipWithError("the text did not read");
    benchmark::DoNotOptimize(done);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonSkip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
