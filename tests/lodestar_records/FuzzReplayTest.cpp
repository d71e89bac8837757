// Replays the record fuzz entry point with pseudo-random inputs biased towards
// 0 and 1 (so booleans and sizes pass often enough to reach deep fields).
#include <gtest/gtest.h>

#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" const int lodestarRecordsFuzzUnframers;

namespace {

TEST(RecordsFuzzReplay, EveryUnframerAtEveryVersionSurvivesNoise) {
  std::mt19937 random(20261214);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<size_t> length(0, 1600);
  for (int selector = 0; selector < lodestarRecordsFuzzUnframers; ++selector) {
    for (int version = 0; version <= 14; ++version) {
      for (int round = 0; round < 24; ++round) {
        std::vector<uint8_t> input = {static_cast<uint8_t>(selector), static_cast<uint8_t>(version),
                                      static_cast<uint8_t>(round < 20 ? 0 : byte(random))};
        const size_t n = round % 4 == 0 ? length(random) : 1600;
        for (size_t i = 0; i < n; ++i) {
          const int r = byte(random);
          input.push_back(r < 128 ? 0 : r < 192 ? 1 : static_cast<uint8_t>(byte(random)));
        }
        ASSERT_EQ(0, LLVMFuzzerTestOneInput(input.data(), input.size()));
      }
    }
  }
}

}  // namespace
