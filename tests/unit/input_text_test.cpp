// InputText keeps the lines a visit left waiting where they are: what it shows is always the
// unhandled bytes, whether or not the handled front is still held behind them.
#include "state/input_text.h"

#include <gtest/gtest.h>

#include <string>

namespace mossgate {
namespace {

TEST(InputTextTest, HandledLinesStayHiddenUntilTheLastLineGoes) {
  InputText text;
  text.Appendable() += "PING a\rPING b\rPING c\rPAR";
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
  EXPECT_EQ(other.data(), other.Appendable().data()) << "the front went with the last line";
  other.Appendable() += "T #a\r";
  EXPECT_EQ(other, "PART #a\r");
}

TEST(InputTextTest, AppendingDropsAHandledFrontFirst) {
  InputText text;
  text.Appendable() += "A\rB\r";
  text.MarkHandled(2, /*lines_left=*/true);
  text.Appendable() += "C";
  EXPECT_EQ(text, "B\rC");
  EXPECT_EQ(std::string(text.Appendable()), "B\rC") << "nothing handled is kept once appended to";

  text.Assign("QUIT\r");
  EXPECT_EQ(text, "QUIT\r");
  text.Release();
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.Appendable().capacity(), std::string().capacity()) << "the memory went back";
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
        const std::string piece(next(12), static_cast<char>('a' + next(26)));
        text.AppendText(piece.data(), piece.size());
        break;
      }
      case 3:
      case 4:
        for (uint32_t n = step % 500 == 0 ? LINE_ENDS_KEPT + 5 : 1 + next(3); n > 0; --n) {
          text.AppendLineEnd();
          text.AppendText("x", 1);
        }
        break;
      case 5:
        text.Appendable() += next(2) == 0 ? "raw\r" : "raw";  // bytes appended unseen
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
