// The price card's CPU on the GTK backend: the card page (served from a built
// front end folder) gets a realistic `interval_msg` message (four golds with
// a point a minute from 09:00 to 15:00, quote rows, trades and content) every
// 3 s, as the portal's relay hands them on; the bench reads the CPU time of
// the card's web process (and of this program) per 3 s with a message, and
// per 3 s without one while the feed ticker runs. Run under an X server:
//   bench_price_card_cpu <dist-folder> <accelerated 0|1> [messages]
// The same messages for the page in Chromium (price_card_chromium.mjs), one
// a line, the first the one that builds the chart:
//   bench_price_card_cpu --write-messages <file> [messages]
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "gui_scenario.hpp"
#include "kerno/app.hpp"
#include "kerno/gtk/gtk.hpp"
#include "process_memory.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::set<int> web_processes() {
  const auto found = process_memory::web_processes();
  return {found.begin(), found.end()};
}

// User + system CPU seconds of a process.
double process_cpu(int pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string uri_component(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The message of today with the last points moved by `step`, so that each
// message changes what the chart shows.
std::string message(int step) {
  const std::time_t now = std::time(nullptr);
  std::tm day{};
  localtime_r(&now, &day);
  const std::string date = fmt::format("{}-{}-{}", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  const char* golds[][2] = {
      {"民生积存金", "ms001"}, {"浙商积存金", "zs002"}, {"广发积存金", "gf003"}, {"工行积存金", "gh004"}};
  const double bases[] = {548.6, 549.1, 547.9, 550.2};
  json msg = json::object();
  for (int i = 0; i < 4; ++i) {
    json points = json::array();
    double last = 0;
    for (int m = 9 * 60; m <= 15 * 60; ++m) {
      double price = bases[i] + (1.1 + i * 0.2) * std::sin((m - 540) / 40.0 + i);
      if (m == 15 * 60) price += 0.01 * (step % 7);
      last = price;
      const std::string name = fmt::format("{} {:02}:{:02}:00", date, m / 60, m % 60);
      points.push_back({{"name", name}, {"value", {name, fmt::format("{:.2f}", price)}}});
    }
    const double change = (last - bases[i]) / bases[i] * 100;
    msg[fmt::format("gold{}", i + 1)] = {{"goldName", golds[i][0]},
                                         {"productId", golds[i][1]},
                                         {"priceValue", fmt::format("{:.2f}", last)},
                                         {"raisePercent100", fmt::format("{}{:.2f}%", change >= 0 ? "+" : "", change)},
                                         {"rateValueColor", change >= 0 ? "#F23030" : "#1DB270"},
                                         {"goldChartDataVOS", points}};
  }
  msg["allData"] = json::parse(R"([
    {"name": "伦敦金", "lastPriceText": "2034.56", "raisePercent100": "+0.32%", "rateValueColor": "#F23030"},
    {"name": "纽约金", "lastPriceText": "2045.10", "raisePercent100": "-0.12%", "rateValueColor": "#1DB270"},
    {"name": "上海金", "lastPriceText": "548.20", "raisePercent100": "+0.05%", "rateValueColor": "#F23030"}])");
  msg["trades"] = json::parse(R"([
    {"userName": "金先生", "tradeTimeStr": "10:02", "tradeLabel": "买入", "tradeText": "民生积存金", "tradePrice": "548.30元/克"},
    {"userName": "王女士", "tradeTimeStr": "10:15", "tradeLabel": "卖出", "tradeText": "浙商积存金"}])");
  msg["content"] = json::parse(R"([{"userName": "黄金研究员", "publishTime": "09:45"}])");
  return uri_component(msg.dump());
}

kerno::SchemeResponse serve_dist(const std::filesystem::path& root, const kerno::SchemeRequest& req) {
  std::string path = req.uri.substr(std::string("kerno://localhost/").size());
  path = path.substr(0, path.find_first_of("?#"));
  std::filesystem::path file = root / path;
  if (path.empty() || path.find("..") != std::string::npos || !std::filesystem::is_regular_file(file))
    file = root / "index.html";
  std::ifstream in(file, std::ios::binary);
  kerno::SchemeResponse res;
  res.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const std::string ext = file.extension().string();
  res.content_type = ext == ".js"    ? "text/javascript"
                     : ext == ".css" ? "text/css"
                     : ext == ".svg" ? "image/svg+xml"
                     : ext == ".png" ? "image/png"
                                     : "text/html";
  return res;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--write-messages") {
    const int count = argc > 3 ? std::max(3, std::atoi(argv[3])) : 10;
    std::ofstream out(argv[2]);
    for (int i = 0; i <= count; ++i) out << message(i) << '\n';
    return out ? 0 : 1;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_price_card_cpu <dist-folder> <accelerated 0|1> [messages]\n");
    return 2;
  }
  const std::filesystem::path dist = argv[1];
  const bool accelerated = std::atoi(argv[2]) != 0;
  const int messages = argc > 3 ? std::max(3, std::atoi(argv[3])) : 10;
  kerno::App app;
  kerno::Builder builder(kerno::gtk::make_backend());
  builder.assets([dist](kerno::App&, const kerno::SchemeRequest& req) { return serve_dist(dist, req); });
  builder.invoke_handler([](kerno::Invoke inv) {
    if (inv.command == "get_window_size" || inv.command == "scale_size")
      inv.resolve(json{{"width", 447}, {"height", 294}, {"scale_factor", 1}});
    else
      inv.resolve(nullptr);
  });
  return gui::run_scenario("price_card_cpu", builder, app, [&] {
    const auto before = web_processes();
    auto card = gui::open(app, "wallpaper", kerno::WindowUrl::app("wallpaper"), 447, 294, [&](kerno::WindowOptions& o) {
      // Transparent, as the shell opens the card.
      o.transparent = true;
      o.hardware_acceleration = accelerated;
    });
    gui::wait_for(card, "!!document.querySelector('.card')");
    int pid = 0;
    gui::wait_until(
        [&] {
          for (int p : web_processes())
            if (!before.count(p)) pid = p;
          return pid != 0;
        },
        "the card's web process", 30s);
    gui::must(app.emit_to("wallpaper", "interval_msg", message(0)), "first message");
    gui::wait_for(card, "!!document.querySelector('.feed')");
    std::this_thread::sleep_for(3s);

    // Idle with the ticker running: five periods of 3 s without a message.
    std::vector<double> idle, idle_own, busy, busy_own;
    for (int i = 0; i < 5; ++i) {
      const double w0 = process_cpu(pid), o0 = own_cpu();
      std::this_thread::sleep_for(3s);
      idle.push_back(process_cpu(pid) - w0);
      idle_own.push_back(own_cpu() - o0);
    }
    for (int i = 1; i <= messages; ++i) {
      const double w0 = process_cpu(pid), o0 = own_cpu();
      gui::must(app.emit_to("wallpaper", "interval_msg", message(i)), "message");
      std::this_thread::sleep_for(3s);
      busy.push_back(process_cpu(pid) - w0);
      busy_own.push_back(own_cpu() - o0);
    }
    std::printf("accelerated compositing %s, %d messages of %zu bytes\n", accelerated ? "on" : "off", messages,
                message(1).size());
    std::printf("web process per 3 s with a message: median %.3f s (program %.3f s)\n", median(busy), median(busy_own));
    std::printf("web process per 3 s idle, ticker running: median %.3f s = %.1f %% of a core (program %.3f s)\n",
                median(idle), median(idle) / 3 * 100, median(idle_own));
    std::printf("per message, idle taken off: %.3f s\n", median(busy) - median(idle));
    // The clock ticks in 10 ms, a third of a percent of 3 s; the whole idle
    // time reads finer.
    double idle_total = 0;
    for (double s : idle) idle_total += s;
    std::printf("web process idle over all %zu periods: %.2f %% of a core\n", idle.size(),
                idle_total / (3.0 * static_cast<double>(idle.size())) * 100);
  });
}
