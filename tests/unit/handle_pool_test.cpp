// HandlePool: the rule both backends share for which handle a listen takes, as the server's
// slots rely on it (close handle n, then listen, and n comes back).
#include "driver/handle_pool.h"

#include <gtest/gtest.h>

namespace mossgate {
namespace {

TEST(HandlePoolTest, NewHandlesAreTakenLowestFirstUntilAllAreInUse) {
  HandlePool pool;
  for (int h = 0; h <= HANDLE_MAX; ++h) {
    EXPECT_FALSE(pool.InUse(static_cast<int16_t>(h))) << "handle " << h;
    ASSERT_EQ(pool.Acquire(), h);
    EXPECT_TRUE(pool.InUse(static_cast<int16_t>(h))) << "handle " << h;
  }
  EXPECT_EQ(pool.Acquire(), -1) << "every handle is in use";
}

TEST(HandlePoolTest, TheLastReleasedIsTheFirstReused) {
  HandlePool pool;
  for (int h = 0; h <= 5; ++h) pool.Acquire();
  pool.Release(2);
  pool.Release(4);
  EXPECT_FALSE(pool.InUse(2));
  EXPECT_EQ(pool.Acquire(), 4);
  EXPECT_EQ(pool.Acquire(), 2);
  EXPECT_EQ(pool.Acquire(), 6) << "with nothing released, the lowest never used";
}

TEST(HandlePoolTest, ReleasingAFreeHandleMovesItToTheFront) {
  HandlePool pool;
  for (int h = 0; h <= 3; ++h) pool.Acquire();
  pool.Release(1);
  pool.Release(3);
  pool.Release(1);  // already free: it becomes the next one taken, and only once
  EXPECT_EQ(pool.Acquire(), 1);
  EXPECT_EQ(pool.Acquire(), 3);
  EXPECT_EQ(pool.Acquire(), 4);
  pool.Release(9);  // never taken: it is simply the next one
  EXPECT_EQ(pool.Acquire(), 9);
  EXPECT_EQ(pool.Acquire(), 5);
}

TEST(HandlePoolTest, HandlesOutOfRangeAreIgnored) {
  HandlePool pool;
  const int16_t outside[] = {-1, static_cast<int16_t>(HANDLE_MAX + 1), INT16_MIN, INT16_MAX};
  for (const int16_t h : outside) {
    pool.Release(h);
    EXPECT_FALSE(pool.InUse(h)) << "handle " << h;
  }
  EXPECT_EQ(pool.Acquire(), 0) << "no released handle was kept";
}

}  // namespace
}  // namespace mossgate
