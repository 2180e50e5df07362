// Pure geometry: fitting a design size into a monitor, design-space placement
// and the saturating number conversion.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/console.hpp"
#include "test_common/console_text.hpp"
#include "window_manager/numbers.hpp"
#include "window_manager/utils/position.hpp"
#include "window_manager/window_size.hpp"

namespace wm = marovia::window_manager;

namespace {

// The work area equals the whole monitor, so nothing shrinks the room the fit sees.
kerno::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale) {
  kerno::Monitor m;
  m.name = "m";
  m.position = {x, y};
  m.size = {w, h};
  m.scale_factor = scale;
  m.work_area_position = m.position;
  m.work_area_size = m.size;
  return m;
}

struct FitCase {
  const char* name;
  kerno::Monitor monitor;
  double w, h;
  double want_w, want_h;
  const char* line;  // what it prints, up to the first number that may vary
};

// The margin is 0.9 up to scale 1.2 and 0.85 above. Sizes are divided by the scale first, and a
// scale of zero or below counts as 1. Second case: 1920 × 1080 at 1.25 is 1536 × 864 logical, the
// factor is min(0.85 × 1536 / 1600, 0.85 × 864 / 880) = 0.816, giving 1305.6 × 718.08.
TEST(FitSizeToMonitor, Table) {
  const FitCase cases[] = {
      // factor min(0.9*1366/1600, 0.9*768/880) = 0.768375
      {"1366x768 at scale 1", monitor(0, 0, 1366, 768, 1.0), 1600, 880, 1229.4, 676.17,
       "Window size adjusted for screen (1366x768): 1600x880 -> "},
      // logical 1536 x 864, margin 0.85, factor 0.816
      {"1920x1080 at 1.25", monitor(0, 0, 1920, 1080, 1.25), 1600, 880, 1305.6, 718.08,
       "Window size adjusted for screen (1536x864): 1600x880 -> "},
      // 1.2 still takes the 0.9 margin: logical 1600 x 900, factor min(0.9, 810 / 880) = 0.9
      {"scale exactly 1.2", monitor(0, 0, 1920, 1080, 1.2), 1600, 880, 1440, 792,
       "Window size adjusted for screen (1600x900): 1600x880 -> 1440x792 (scale: 0.90)\n"},
      // just above 1.2 takes 0.85: the width decides
      {"scale 1.2001", monitor(0, 0, 1920, 1080, 1.2001), 1600, 880, 0.85 * 1920 / 1.2001,
       880 * (0.85 * 1920 / 1.2001) / 1600, "Window size adjusted"},
      {"already fits", monitor(0, 0, 1920, 1080, 1.0), 1600, 880, 1600, 880,
       "Window size fits screen (1920x1080): 1600x880\n"},
      {"smaller than the margin is never enlarged", monitor(0, 0, 3840, 2160, 1.0), 400, 300, 400, 300,
       "Window size fits screen (3840x2160): 400x300\n"},
      {"scale 0 counts as 1", monitor(0, 0, 1366, 768, 0.0), 1600, 880, 1229.4, 676.17,
       "Window size adjusted for screen (1366x768)"},
      {"negative scale counts as 1", monitor(0, 0, 1366, 768, -2.0), 1600, 880, 1229.4, 676.17,
       "Window size adjusted for screen (1366x768)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::ConsoleCapture console;
    // The factor never goes above 1, so a size already inside the margin comes back unchanged.
    const auto got = wm::fit_size_to_monitor(c.monitor, c.w, c.h);
    const std::string printed = test::text_of(console.out_lines());
    // The 1e-6 tolerance shows the result is not rounded to whole pixels.
    EXPECT_NEAR(got.width, c.want_w, 1e-6);
    EXPECT_NEAR(got.height, c.want_h, 1e-6);
    // rfind at position 0 is a prefix test: the printed text must start with the expected line.
    EXPECT_EQ(printed.rfind(c.line, 0), 0u) << printed;
  }
}

// The line goes through the console, whole: a capture sees it, and nothing
// waits in a stdio buffer.
TEST(FitSizeToMonitor, LineGoesThroughTheConsole) {
  support::ConsoleCapture console;
  wm::fit_size_to_monitor(monitor(0, 0, 1920, 1080, 1.0), 1600, 880);
  // Exactly one captured line, tagged as stdout, with its newline stripped.
  EXPECT_EQ(console.all_lines(), std::vector<std::string>{"out: Window size fits screen (1920x1080): 1600x880"});
}

TEST(FitSizeToMonitor, AdjustedLineShowsTheFactorWithTwoDecimals) {
  support::ConsoleCapture console;
  wm::fit_size_to_monitor(monitor(0, 0, 1920, 1080, 1.25), 1600, 880);
  const std::string printed = test::text_of(console.out_lines());
  // The factor 0.816 prints as 0.82.
  EXPECT_NE(printed.find("(scale: 0.82)\n"), std::string::npos) << printed;
}

struct PlaceCase {
  const char* name;
  kerno::Monitor monitor;
  double x, y;
  kerno::PhysicalPosition want;
};

// Design space is 1920 × 1080. It is scaled onto the monitor's physical size, added to the
// monitor's origin and rounded. For example, 739 × 2560 / 1920 = 985.33 added to −2560 gives
// −1574.67, which rounds to −1575, and 504 × 1440 / 1080 = 672. The 4K case shows the scale factor
// plays no part: 960 × 3840 / 1920 = 1920, plus the origin 1920. NaN offsets count as 0, and both
// the offset and the sum clamp to the int32 range.
TEST(DesignToPhysical, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const PlaceCase cases[] = {
      {"1920x1080 at the origin", monitor(0, 0, 1920, 1080, 1), 739, 504, {739, 504}},
      {"1366x768 rounds 525.77 and 358.4", monitor(0, 0, 1366, 768, 1), 739, 504, {526, 358}},
      {"left of the primary", monitor(-2560, 0, 2560, 1440, 1), 739, 504, {-1575, 672}},
      {"4K right of the primary", monitor(1920, 0, 3840, 2160, 2), 960, 540, {3840, 1080}},
      {"not a number is the origin", monitor(100, 200, 1920, 1080, 1), nan, nan, {100, 200}},
      {"huge offsets saturate",
       monitor(0, 0, 1920, 1080, 1),
       1e300,
       -1e300,
       {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}},
      {"origin plus offset saturates",
       monitor(std::numeric_limits<std::int32_t>::max() - 10, 0, 1920, 1080, 1),
       100,
       0,
       {std::numeric_limits<std::int32_t>::max(), 0}},
      {"half rounds away from zero", monitor(0, 0, 1920, 1080, 1), -0.5, 0.5, {-1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wm::design_to_physical(c.monitor, c.x, c.y), c.want);
  }
}

TEST(Saturate, NotANumberIsZeroAndRangesClamp) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Conversion truncates toward zero (−7.9 gives −7). NaN gives 0, and infinite or out-of-range
  // values clamp to the target type's limits, doubles included.
  EXPECT_EQ(wm::saturate<std::int32_t>(nan), 0);
  EXPECT_EQ(wm::saturate<std::int32_t>(inf), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(wm::saturate<std::int32_t>(-inf), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(wm::saturate<std::int32_t>(-7.9), -7);
  EXPECT_EQ(wm::saturate<std::uint32_t>(-5.0), 0u);
  EXPECT_EQ(wm::saturate<std::uint32_t>(5e9), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(wm::saturate<std::int64_t>(1e30), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(wm::saturate<double>(nan), 0.0);
  EXPECT_EQ(wm::saturate<double>(inf), std::numeric_limits<double>::max());
  EXPECT_EQ(wm::saturate<double>(1.5), 1.5);
  // Zero, negative and NaN scales become 1; a positive scale passes through.
  EXPECT_EQ(wm::sane_scale(0.0), 1.0);
  EXPECT_EQ(wm::sane_scale(-1.0), 1.0);
  EXPECT_EQ(wm::sane_scale(nan), 1.0);
  EXPECT_EQ(wm::sane_scale(1.5), 1.5);
}

TEST(ScaledSize, SerialisesItsThreeKeysInOrder) {
  const wm::ScaledSize s{1229.5, 676.0, 1.25};
  // The height keeps its ".0", so the fields are written as floating-point numbers even when
  // whole.
  EXPECT_EQ(s.to_json().dump(), R"({"width":1229.5,"height":676.0,"scale_factor":1.25})");
}

}  // namespace
