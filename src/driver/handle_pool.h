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

  // Asked for every slot's handle at every pass: kept where the caller can inline it.
  bool InUse(int16_t handle) const {
    return handle >= 0 && handle <= HANDLE_MAX && in_use_[static_cast<std::size_t>(handle)];
  }

 private:
  std::vector<bool> in_use_;
  std::vector<int16_t> released_;  // most recently released last
};

}  // namespace mossgate
