// HandlePool: last released, first reused.
#include "driver/handle_pool.h"

#include <algorithm>

namespace mossgate {

HandlePool::HandlePool() : in_use_(HANDLE_MAX + 1, false) {}

int16_t HandlePool::Acquire() {
  // Taking from the back gives the handle released last.
  while (!released_.empty()) {
    const int16_t h = released_.back();
    released_.pop_back();
    if (!in_use_[static_cast<std::size_t>(h)]) {
      in_use_[static_cast<std::size_t>(h)] = true;
      return h;
    }
  }
  // Reached only once the released list is empty: with 0 to 2 in use and nothing released, it
  // gives 3.
  for (int16_t h = 0; h <= HANDLE_MAX; ++h) {
    if (!in_use_[static_cast<std::size_t>(h)]) {
      in_use_[static_cast<std::size_t>(h)] = true;
      return h;
    }
  }
  return -1;
}

void HandlePool::Release(int16_t handle) {
  if (handle < 0 || handle > HANDLE_MAX) return;
  in_use_[static_cast<std::size_t>(handle)] = false;
  // Dropping an older entry first keeps each handle listed once: releases of 3, 5, 3 leave 5, 3,
  // so Acquire gives 3, then 5.
  released_.erase(std::remove(released_.begin(), released_.end(), handle), released_.end());
  released_.push_back(handle);
}

}  // namespace mossgate
