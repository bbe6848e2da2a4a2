// The stream-settings arithmetic: the scaling text sent to the agent and the frame it will stream.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apple/api.hpp"

namespace api = vantrel_iphone_lib::apple::api;

TEST(MjpegSettings, BodyCarriesTheScalingWithTwoDecimals) {
  auto plan = api::plan_mjpeg_settings(390, 844, 3, 192, 2, 15);
  EXPECT_NEAR(plan.scaling, 7.5829, 1e-3);
  EXPECT_EQ(plan.body,
            R"({"settings":{"mjpegServerFramerate":2,"mjpegServerScreenshotQuality":15,"mjpegScalingFactor":7.58}})");
  // Without a height the scaling is not a number, and the text is no JSON: nothing may be sent.
  auto broken = api::plan_mjpeg_settings(390, 0, 3, 192, 2, 15);
  EXPECT_TRUE(nlohmann::json::parse(broken.body, nullptr, false).is_discarded());
}

TEST(MjpegSettings, FrameSizes) {
  struct Case {
    std::uint32_t w, h;
    std::uint8_t scale;
    std::uint32_t size;
    std::uint32_t fw, fh;
  };
  const Case cases[] = {
      {390, 844, 3, 192, 88, 192},     // portrait: the height becomes the size
      {844, 390, 3, 192, 192, 88},     // landscape: the width does
      {320, 480, 2, 1240, 824, 1240},
      {390, 844, 3, 0, 0, 0},          // size 0: the scaled full size, here nothing
  };
  for (const auto& c : cases) {
    auto plan = api::plan_mjpeg_settings(c.w, c.h, c.scale, c.size, 20, 30);
    auto frame = api::mjpeg_frame_size(c.w, c.h, plan.scaling, c.size);
    ASSERT_TRUE(frame) << c.size;
    EXPECT_EQ(*frame, std::pair(c.fw, c.fh)) << c.w << "x" << c.h << " size " << c.size;
  }
  // A scaling of 2 without a size gives the doubled points, low three bits cleared.
  EXPECT_EQ(*api::mjpeg_frame_size(390, 845, 2.9f, 0), std::pair(776u, 1688u));
  EXPECT_EQ(api::mjpeg_frame_size(390, 844, 7.58f, 100).error().message, "Max size must be a multiple of 8");
}
