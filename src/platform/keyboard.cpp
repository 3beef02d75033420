// The keyboard. This first version reads nothing unless a test installs a key source; the
// terminal mode handling arrives with the platform layer.
#include "platform/keyboard.h"

namespace mossgate {
namespace {
KeySource g_source = nullptr;
}  // namespace

void KeyboardInit() {}
void KeyboardRestore() {}
Key KeyboardPoll() { return g_source != nullptr ? g_source() : Key::kNone; }
int KeyboardFd() { return -1; }
void SetKeySource(KeySource source) { g_source = source; }

}  // namespace mossgate
