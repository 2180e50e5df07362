// A 64 MiB update over loopback through the shell's updater (download,
// minisign check, installer written with fsync and run, its folder removed;
// progress to three windows through the update flow) against bare libcurl
// writing the same file from the same server, once as it comes and once
// flushed to the disk with fsync (the durability the updater gives). The
// package is a shell script that exits at once, followed by random bytes; it
// is signed by minisign when the bench starts.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "kerno/app.hpp"
#include "kerno/headless/headless.hpp"
#include "kerno/updater/minisign.hpp"
#include "kerno/updater/updater.hpp"
#include "update/signing.hpp"
#include "updater/update.hpp"

namespace {

using namespace updater_fixture;

constexpr std::size_t kPackageBytes = 64u << 20;

struct World {
  TempDir dir;
  Signer signer{"bench"};
  std::unique_ptr<UpdateServer> server;
  std::string signature;

  World() {
    fs::create_directories(dir.path / "www");
    std::string package = "#!/bin/sh\nexit 0\n";
    std::mt19937_64 rng(7);
    package.reserve(kPackageBytes);
    while (package.size() < kPackageBytes) {
      const std::uint64_t v = rng();
      package.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    package.resize(kPackageBytes);
    write_file(dir.path / "www" / "pkg.bin", package);
    signature = signer.sign_file(dir.path / "www" / "pkg.bin");
    server = std::make_unique<UpdateServer>(fs::path(MAROVIA_SOURCE_DIR) / "tests/fixtures/update/serve.py",
                                            dir.path / "www");
    write_file(dir.path / "www" / "updater.json", R"({"version":"1.0.30","platforms":{"linux-x86_64":{"url":")" +
                                                      server->url("/pkg.bin") + R"(","signature":")" +
                                                      kerno::updater::base64_encode(signature) + R"("}}})");
  }
};

World& world() {
  static World w;
  return w;
}

void BM_UpdaterInstall(benchmark::State& state) {
  World& w = world();
  auto desk = std::make_shared<kerno::headless::Desktop>();
  kerno::updater::EngineOptions o;
  o.endpoints = {w.server->url("/updater.json")};
  o.public_key = w.signer.key_setting();
  o.current_version = "1.0.29";
  o.allow_http_loopback = true;
  o.updates_dir = w.dir.path / "updates";
  o.max_package_bytes = kPackageBytes + 1;
  auto built = kerno::Builder(kerno::headless::make_backend(desk), kerno::Runtime::threaded())
                   .updater(kerno::updater::make_engine(o), "updater-window")
                   .build();
  if (!built) {
    state.SkipWithError(built.error().c_str());
    return;
  }
  kerno::App app = *built;
  desk->start(app, [](kerno::App& a, const kerno::RunEvent& ev) {
    if (ev.kind == kerno::RunEvent::Kind::Updater && ev.updater) marovia::updater::handle_updater_event(a, *ev.updater);
  });
  for (const char* label : {"main", "wallpaper", "notification-window"}) {
    kerno::WindowOptions wo;
    wo.label = label;
    (void)app.create_window(wo);
  }
  auto found = app.updater().check();
  if (!found || !*found) {
    state.SkipWithError("no update offered");
    return;
  }
  for (auto _ : state) {
    std::atomic<bool> done{false};
    kerno::Status result;
    std::thread t([&] {
      result = app.updater().install();
      done = true;
    });
    // The main thread as a real loop runs it: it delivers what was posted
    // and otherwise sleeps, rather than spinning against the download.
    while (!done) {
      if (!desk->pump()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    desk->pump();
    if (!result) state.SkipWithError(result.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

std::size_t to_file(char* data, std::size_t size, std::size_t n, void* f) {
  return std::fwrite(data, size, n, static_cast<std::FILE*>(f));
}

// The same download written to a file by bare libcurl; with `synced`, the
// file is also flushed to the disk (fsync) before it counts as done, as the
// updater must do with an installer before it runs it.
void bare_curl_to_file(benchmark::State& state, bool synced) {
  World& w = world();
  const std::string url = w.server->url("/pkg.bin");
  const fs::path out = w.dir.path / (synced ? "bare-synced.bin" : "bare.bin");
  for (auto _ : state) {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, to_file);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, f);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    const bool flushed = !synced || (std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0);
    std::fclose(f);
    if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
    if (!flushed) state.SkipWithError("fsync failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

void BM_BareCurlToFile(benchmark::State& state) { bare_curl_to_file(state, false); }
void BM_BareCurlToFileSynced(benchmark::State& state) { bare_curl_to_file(state, true); }

BENCHMARK(BM_BareCurlToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BareCurlToFileSynced)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_UpdaterInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
