// One answer of the asset handler for each embedded file (the start page, the
// price card's chunk with the chart library, a small card chunk): the time a
// request holds the thread that answers it, the backend's main thread.
#include <benchmark/benchmark.h>

#include <string>

#include "config/assets.hpp"
#include "config/config.hpp"
#include "kerno/assets.hpp"

namespace {

void serve_assets(benchmark::State& state, const std::string& prefix) {
  auto table = marovia::config::embedded_assets();
  auto handler = kerno::asset_handler(table, marovia::config::content_security_policy());
  // The named file, or with an empty name the largest script.
  std::string uri;
  std::size_t largest = 0;
  for (const auto& a : table) {
    if (prefix.empty() ? a.mime_type == "text/javascript" && a.brotli.size() > largest : a.path == prefix) {
      largest = a.brotli.size();
      uri = "kerno://localhost" + std::string(a.path);
    }
  }
  if (uri.empty()) {
    state.SkipWithError(("no asset " + prefix).c_str());
    return;
  }
  kerno::App app;
  kerno::SchemeRequest request;
  request.uri = uri;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = handler(app, request);
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK_CAPTURE(serve_assets, start_page, std::string("/index.html"));
BENCHMARK_CAPTURE(serve_assets, largest_script, std::string());
