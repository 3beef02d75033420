// InputText keeps the lines a visit left waiting where they are: what it shows is always the
// unhandled bytes, whether or not the handled front is still held behind them.
#include "state/input_text.h"

#include <gtest/gtest.h>

#include <string>

namespace mossgate {
namespace {

// Appends `bytes` as the receive path does, in place, with every CR among them kept.
void AppendKept(InputText& text, std::string_view bytes) {
  char* at = text.BeginAppend(bytes.size());
  for (const char byte : bytes) {
    *at = byte;
    if (byte == '\r') text.KeepLineEnd(at);
    ++at;
  }
  text.EndAppend(at);
}

TEST(InputTextTest, HandledLinesStayHiddenUntilTheLastLineGoes) {
  InputText text;
  text.AppendUnseen("PING a\rPING b\rPING c\rPAR");
  const char* const bytes = text.data();
  text.MarkHandled(7, /*lines_left=*/true);
  EXPECT_EQ(text, "PING b\rPING c\rPAR");
  EXPECT_EQ(text.size(), 17u);
  EXPECT_EQ(text.find('\r'), 6u) << "positions count from the unhandled front";
  EXPECT_EQ(text.data(), bytes + 7) << "a stop with lines left moves nothing";
  text.data()[0] = 'p';  // the line loop writes where the line stands
  EXPECT_EQ(text.Unhandled(), "pING b\rPING c\rPAR");

  InputText other;
  other.swap(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(other, "pING b\rPING c\rPAR") << "a swap carries the handled front with it";

  other.MarkHandled(14, /*lines_left=*/false);
  EXPECT_EQ(other, "PAR");
  const char* const tail = other.data();
  AppendKept(other, "T #a\r");
  EXPECT_EQ(other, "PART #a\r");
  EXPECT_EQ(other.data(), tail) << "the front went with the last line, not with the append";
}

TEST(InputTextTest, AppendingDropsAHandledFrontFirst) {
  InputText text;
  text.AppendUnseen("A\rB\r");
  text.MarkHandled(2, /*lines_left=*/true);
  const char* const front = text.data();
  AppendKept(text, "C");
  EXPECT_EQ(text, "B\rC");
  EXPECT_EQ(text.data(), front - 2) << "nothing handled is kept once appended to";

  text.Assign("QUIT\r");
  EXPECT_EQ(text, "QUIT\r");
  text.Release();
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.capacity(), std::string().capacity()) << "the memory went back";
}

// More line ends than are kept, in one append and across two: the ones past the bound are
// still found, by a search.
TEST(InputTextTest, LineEndsPastTheBoundAreSearchedFor) {
  std::string lines;
  for (std::size_t i = 0; i < LINE_ENDS_KEPT + 3; ++i) lines += "L\r";
  for (const std::size_t split : {lines.size(), std::size_t{10}, lines.size() - 3}) {
    InputText text;
    AppendKept(text, std::string_view(lines).substr(0, split));
    AppendKept(text, std::string_view(lines).substr(split));
    AppendKept(text, "tail");
    const std::string bytes(text.Unhandled());
    for (std::size_t from = 0; from <= bytes.size(); ++from) {
      ASSERT_EQ(text.NextLineEnd(from), bytes.find('\r', from)) << "split " << split;
    }
  }
}

// The line ends the receive path appends are kept, and NextLineEnd must name exactly what a
// search would, whatever mix of kept ends, bytes appended unseen, handled lines, swaps and
// more ends than are kept came before, and asked from any point in any order.
TEST(InputTextTest, NextLineEndIsWhatASearchFinds) {
  InputText text;
  uint32_t seed = 12345;
  const auto next = [&seed](uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  const auto expect_ends = [&text](int step) {
    const std::string bytes(text.Unhandled());
    for (std::size_t from = 0; from <= bytes.size(); from += 1 + from % 3) {
      ASSERT_EQ(text.NextLineEnd(from), bytes.find('\r', from))
          << "step " << step << " from " << from;
    }
    for (std::size_t from = bytes.size() + 1; from-- > 0;) {
      ASSERT_EQ(text.NextLineEnd(from), bytes.find('\r', from))
          << "step " << step << " from " << from;
    }
  };
  for (int step = 0; step < 3000; ++step) {
    switch (next(8)) {
      case 0:
      case 1:
      case 2: {
        AppendKept(text, std::string(next(12), static_cast<char>('a' + next(26))));
        break;
      }
      case 3:
      case 4: {
        // Lines in one append; now and then more than are kept, so the bound falls inside it.
        std::string lines;
        for (uint32_t n = step % 500 == 0 ? LINE_ENDS_KEPT + 5 : 1 + next(3); n > 0; --n) {
          lines += next(3) == 0 ? "\r" : "\rx";
        }
        AppendKept(text, lines);
        break;
      }
      case 5:
        text.AppendUnseen(next(2) == 0 ? "raw\r" : "raw");
        break;
      case 6: {
        // Handles lines as the line loop does: up to a line end, then says whether one is left.
        std::size_t handled = 0;
        for (uint32_t lines = next(4); lines > 0; --lines) {
          const std::size_t end = text.NextLineEnd(handled);
          if (end == std::string::npos) break;
          handled = end + 1;
        }
        text.MarkHandled(handled, text.NextLineEnd(handled) != std::string::npos);
        break;
      }
      case 7: {
        InputText other;
        other.swap(text);
        if (next(8) == 0) other.Assign("PING a\rPIN");
        text.swap(other);
        break;
      }
    }
    expect_ends(step);
    if (text.size() > 4000) text.Release();
  }
}

}  // namespace
}  // namespace mossgate
