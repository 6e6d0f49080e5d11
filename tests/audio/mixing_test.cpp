// The mixer's arithmetic: rate conversion, the block steps, final volume and how routing
// values read.
#include "audio/mixing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>

namespace tavro {
namespace {

// The expected count is n * 48000 / rate, and zero frames or a zero rate give 0. Rounding halves
// away from zero would still pass the 1.5 and 7.5 rows but return 5, 11 and 1 for 4.5, 10.5 and
// 0.5.
TEST(ConvertRate, FrameCountRoundsHalfToEven) {
  struct Case {
    size_t n;
    int rate;
    size_t m;
  };
  const Case cases[] = {
      {44100, 44100, 48000}, {44100, 48000, 44100},
      {3, 32000, 4},                         // 4.5 -> 4
      {1, 32000, 2},                         // 1.5 -> 2
      {5, 32000, 8},                         // 7.5 -> 8
      {7, 32000, 10},                        // 10.5 -> 10
      {2, 96000, 1},         {1, 96000, 0},  // 0.5 -> 0
      {0, 44100, 0},         {10, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " @ " + std::to_string(c.rate));
    EXPECT_EQ(converted_frame_count(c.n, c.rate), c.m);
  }
}

TEST(ConvertRate, KeepsFirstAndLastFramesAndInterpolatesBetween) {
  // A mono 44100 Hz second becomes 48000 frames with its ends unchanged.
  std::vector<float> second(44100);
  // The 0.05 offset makes the first sample nonzero, so an output whose front was left silent
  // cannot pass.
  for (size_t i = 0; i < second.size(); ++i) second[i] = std::sin(0.01f * i) * 0.9f + 0.05f;
  const auto out = convert_rate(second, 1, 44100);
  ASSERT_EQ(out.size(), 48000u);
  // Exact equality: the end frames must land on input frames, with no interpolation error.
  EXPECT_EQ(out.front(), second.front());
  EXPECT_EQ(out.back(), second.back());

  // Three 32 kHz frames become four; one frame becomes two copies of it.
  EXPECT_EQ(convert_rate({0.1f, 0.4f, -0.2f}, 1, 32000).size(), 4u);
  // A lone frame has no neighbour to interpolate towards, so both output frames repeat it.
  EXPECT_EQ(convert_rate({0.3f}, 1, 32000), (std::vector<float>{0.3f, 0.3f}));
  EXPECT_EQ(convert_rate({0.3f, -0.6f}, 2, 32000), (std::vector<float>{0.3f, -0.6f, 0.3f, -0.6f}));

  // Two stereo frames at 24 kHz become four at 0, 1/3, 2/3 and 1 of the way, per channel.
  const auto ramp = convert_rate({0.0f, 1.0f, 0.9f, -1.0f}, 2, 24000);
  // Output frame i sits at input position i * (2 - 1) / (4 - 1). At i = 1 the left channel is 0 +
  // 0.9 / 3 = 0.3 and the right is 1 - 2 / 3 = 1/3.
  const std::vector<float> want = {0.0f, 1.0f, 0.3f, 1.0f / 3, 0.6f, -1.0f / 3, 0.9f, -1.0f};
  ASSERT_EQ(ramp.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(ramp[i], want[i], 1e-6) << i;

  EXPECT_TRUE(convert_rate({}, 2, 44100).empty());
}

// One block of `frames` frames: the microphone start, then each clip, then the limiter.
struct BlockCase {
  const char* name;
  int ch_in, ch_out;
  bool passthrough;
  // Interleaved; empty stands for a null microphone pointer, used here only with passthrough off.
  std::vector<float> in;
  struct Clip {
    std::vector<float> data;
    int channels;
    float volume;
  };
  std::vector<Clip> clips;
  std::vector<float> want;
};

TEST(MixBlock, PassthroughClipsAndLimiter) {
  const BlockCase cases[] = {
      {"passthrough off, no clips: silence", 1, 2, false, {0.5f, 0.5f}, {}, {0, 0, 0, 0}},
      {"mono mic to both channels", 1, 2, true, {0.5f, -0.25f}, {}, {0.5f, 0.5f, -0.25f, -0.25f}},
      {"stereo mic to mono: half the sum", 2, 1, true, {0.5f, 0.25f, -1, 0}, {}, {0.375f, -0.5f}},
      {"equal channels: a copy",
       2,
       2,
       true,
       {0.1f, 0.2f, 0.3f, 0.4f},
       {},
       {0.1f, 0.2f, 0.3f, 0.4f}},
      {"mono clip to both channels, scaled",
       1,
       2,
       false,
       {},
       {{{0.5f, 0.25f}, 1, 0.5f}},
       {0.25f, 0.25f, 0.125f, 0.125f}},
      {"stereo clip on mono output keeps only its left",
       1,
       1,
       false,
       {},
       {{{0.5f, 0.9f, 0.25f, 0.9f}, 2, 1}},
       {0.5f, 0.25f}},
      {"third clip channel ignored",
       1,
       2,
       false,
       {},
       {{{0.1f, 0.2f, 0.7f, 0.3f, 0.4f, 0.7f}, 3, 1}},
       {0.1f, 0.2f, 0.3f, 0.4f}},
      {"two full-scale clips limited",
       1,
       2,
       false,
       {},
       {{{1, -1}, 1, 1}, {{1, -1}, 1, 1}},
       {1, 1, -1, -1}},
      {"clip over passthrough", 1, 1, true, {0.5f, 0.5f}, {{{0.25f, 0.75f}, 1, 1}}, {0.75f, 1}},
      {"short clip fills only its frames", 1, 2, false, {}, {{{0.5f}, 1, 1}}, {0.5f, 0.5f, 0, 0}},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t frames = 2;
    // Stale filler: start_block must overwrite each sample, silence included. A leftover 7 would
    // come out of the limiter as 1 and fail the silent rows.
    std::vector<float> out(frames * c.ch_out, 7.0f);
    start_block(c.in.empty() ? nullptr : c.in.data(), c.ch_in, out.data(), c.ch_out, frames,
                c.passthrough);
    for (const auto& clip : c.clips) {
      const size_t n = clip.data.size() / clip.channels;
      // The return value is the number of clip frames consumed, which a caller can add to its
      // position; the one-frame clip returns 1 for a two-frame block.
      EXPECT_EQ(add_clip(clip.data.data(), clip.channels, n, 0, clip.volume, out.data(), c.ch_out,
                         frames),
                std::min(n, frames));
    }
    // Clips are summed without a bound, so limiting comes last. It works on single samples: in
    // "clip over passthrough" 0.5 + 0.75 = 1.25 becomes 1, while 0.5 + 0.25 = 0.75 stays as it is.
    limit_block(out.data(), out.size());
    ASSERT_EQ(out.size(), c.want.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.want[i], 1e-6) << i;
  }
}

TEST(MixBlock, ClipResumesFromItsPosition) {
  const std::vector<float> clip = {0.1f, 0.2f, 0.3f};
  std::vector<float> out(4, 0.0f);
  // From position 2 of 3 one frame is left. It lands at the start of the block, not at index 2,
  // and the remaining output stays untouched.
  EXPECT_EQ(add_clip(clip.data(), 1, 3, 2, 1.0f, out.data(), 1, 4), 1u);
  EXPECT_EQ(out, (std::vector<float>{0.3f, 0, 0, 0}));
  // A position equal to the clip's length adds nothing and returns 0.
  EXPECT_EQ(add_clip(clip.data(), 1, 3, 3, 1.0f, out.data(), 1, 4), 0u);
}

// Both values are percentages: "80" with 50 gives 0.8 * 0.5 = 0.4, and 150 gives 1.5 because
// nothing caps the result at 1. Numeric text may have spaces around it. A null volume counts as
// 100, but a null master volume is an error, as is a boolean volume.
TEST(FinalVolume, NumbersAndTexts) {
  struct Case {
    Json volume, master;
    std::optional<double> want;
    const char* error;
  };
  const Case cases[] = {
      {"80", 50, 0.4, ""},
      {150, 100, 1.5, ""},
      {Json(), 100, 1.0, ""},
      {" 25 ", "200", 0.5, ""},
      {0, 100, 0.0, ""},
      {"abc", 100, std::nullopt, "volume is not a number: abc"},
      {"", 100, std::nullopt, "volume is not a number: "},
      {true, 100, std::nullopt, "volume is not a number: true"},
      {100, "loud", std::nullopt, "master_volume is not a number: loud"},
      {100, Json(), std::nullopt, "master_volume is not a number: None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume.dump() + " x " + c.master.dump());
    std::string error;
    const auto v = final_volume(c.volume, c.master, &error);
    // Stops the test on a mismatch, so *c.want below is read only when it holds a value.
    ASSERT_EQ(v.has_value(), c.want.has_value());
    if (v) {
      EXPECT_NEAR(*v, *c.want, 1e-12);
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST(RoutingValues, NoDeviceSetAndSelectors) {
  for (const Json& v :
       {Json(), Json(""), Json(-1), Json(-1.0), Json("none"), Json("default"), Json("None")}) {
    EXPECT_TRUE(is_no_device(v)) << v.dump();
  }
  // The match is exact in case and type: the number -1 means no device, but the text "-1" does
  // not.
  for (const Json& v : {Json(0), Json(3), Json("3"), Json("-1"), Json("NONE"), Json("CABLE")}) {
    EXPECT_FALSE(is_no_device(v)) << v.dump();
  }

  using K = DeviceSelector::Kind;
  struct Case {
    Json value;
    K kind;
    int index;
    std::string name;
  };
  // Text is an index only when it is digits with an optional leading minus, so "+3" and "3 " fall
  // through to names. "default" gets a kind of its own here although is_no_device accepts it too.
  const Case cases[] = {
      {"default", K::kDefault, -1, ""},
      {"none", K::kNone, -1, ""},
      {"None", K::kNone, -1, ""},
      {Json(), K::kNone, -1, ""},
      {7, K::kIndex, 7, ""},
      {"12", K::kIndex, 12, ""},
      {"-101", K::kIndex, -101, ""},
      {-102, K::kIndex, -102, ""},
      {"+3", K::kName, -1, "+3"},
      {"3 ", K::kName, -1, "3 "},
      {"CABLE Input", K::kName, -1, "CABLE Input"},
      {2.5, K::kName, -1, "2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const DeviceSelector sel = parse_device_selector(c.value);
    EXPECT_EQ(sel.kind, c.kind);
    // The -1 in the other rows is only a filler and is not compared.
    if (c.kind == K::kIndex) {
      EXPECT_EQ(sel.index, c.index);
    }
    EXPECT_EQ(sel.name, c.name);
  }
}

TEST(ClipId, CanonicalRandomVersion4) {
  // The fixed 4 is the version digit, and [89ab] holds the variant's two top bits at binary 10.
  // Upper-case digits do not match.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_clip_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 64 means no id came up twice.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tavro
