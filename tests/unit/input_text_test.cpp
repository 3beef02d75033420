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

}  // namespace
}  // namespace mossgate
