// Which handle numbers are free, and which one the next listen takes: the last one closed, or,
// when nothing was closed, the lowest never used. Both backends share this rule, because the
// server's slots rely on it (closing handle n, then listening, gives n again).
#pragma once

#include <cstdint>
#include <vector>

#include "driver/backend.h"

namespace mossgate {

class HandlePool {
 public:
  HandlePool();

  // The handle a new listen takes, now marked in use; -1 when all are in use.
  int16_t Acquire();

  // Marks `handle` free and makes it the next one Acquire returns. A handle that is already
  // free just moves to the front. Out-of-range handles are ignored.
  void Release(int16_t handle);

  bool InUse(int16_t handle) const;

 private:
  std::vector<bool> in_use_;
  std::vector<int16_t> released_;  // most recently released last
};

}  // namespace mossgate
