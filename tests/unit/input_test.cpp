// AppendNormalized, the one-pass line-end normaliser of the receive path, with each form of its
// copy up to the next line byte, against the plain reference it must agree with: drop the NULs,
// turn LF into CR, then replace CR CR by CR searching again from the start each time (ReplaceAll,
// kept here as the reference).
#include "conn/input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "conn/line_bytes.h"
#include "state/input_text.h"

namespace mossgate {
namespace {

// `text` with every occurrence of `find` replaced, searching again from the start after each
// replacement. `replacement` must not contain `find`.
std::string ReplaceAll(std::string_view text, std::string_view find, std::string_view replacement) {
  std::string out(text);
  if (find.empty()) return out;
  // Searching again from the start is what turns a run of CRs into one CR; starting at the
  // last replacement is equivalent (the replacement cannot hold `find`) and keeps it linear
  // for all but the bytes just before it.
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = out.find(find, from);
    if (at == std::string::npos) return out;
    out.replace(at, find.size(), replacement);
    from = at >= find.size() ? at - find.size() + 1 : 0;
  }
}

TEST(AppendNormalizedTest, ReplaceAllCollapsesRunsOfCr) {
  EXPECT_EQ(ReplaceAll("a\r\r\r\rb\r\rc", "\r\r", "\r"), "a\rb\rc");
  EXPECT_EQ(ReplaceAll("", "\r\r", "\r"), "");
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "a"), "a");
  EXPECT_EQ(ReplaceAll("xyz", "q", "r"), "xyz");
}

// Random pieces of line bytes, text and the other bytes a search by range could mistake for
// line bytes (the controls next to them, a byte with the top bit set), long enough to cross the
// 32-, 64- and 128-byte blocks of the vector search and its overlapping last block.
std::vector<std::string> Pieces() {
  const std::string alphabet = std::string("\r\na \0\x01\t\x0b\x0c\x0e\x8d\xff", 12);
  std::vector<std::string> pieces;
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string piece;
    const std::size_t length = next() % 300;
    // Most pieces are text with a few other bytes, as lines are; some are dense with them, some
    // hold one in a few hundred bytes.
    const uint32_t kind = next() % 4;
    const uint32_t spread = kind == 0 ? 12 : kind == 3 ? 1024 : 64;
    for (std::size_t i = 0; i < length; ++i) {
      const uint32_t pick = next() % spread;
      piece += pick < alphabet.size() ? alphabet[pick] : 'a';
    }
    pieces.push_back(piece);
  }
  return pieces;
}

// What dropping NULs, LF-to-CR and ReplaceAll give for `piece` appended to "x".
std::string Reference(std::string_view piece) {
  std::string reference;
  for (const char c : piece) {
    if (c != '\0') reference += c == '\n' ? '\r' : c;
  }
  return "x" + ReplaceAll(reference, "\r\r", "\r");
}

// The receive path normalises in one pass; with either search it must give exactly what
// dropping NULs, LF-to-CR and then ReplaceAll give, for every piece, and the line ends it keeps
// are the ones a search finds.
template <class Finder>
void ExpectMatchesReplaceAll() {
  const std::vector<std::string> pieces = Pieces();
  for (std::size_t round = 0; round < pieces.size(); ++round) {
    InputText buffer;
    char* const x = buffer.BeginAppend(1);
    *x = 'x';
    buffer.EndAppend(x + 1);
    AppendNormalizedWith<Finder>(buffer, pieces[round]);
    const std::string bytes(buffer.Unhandled());
    ASSERT_EQ(bytes, Reference(pieces[round])) << "piece of round " << round;
    for (std::size_t from = 0; from <= bytes.size(); ++from) {
      ASSERT_EQ(buffer.NextLineEnd(from), bytes.find('\r', from)) << "round " << round;
    }
  }
}

TEST(AppendNormalizedTest, MemchrSearchMatchesReplaceAllOnEveryPiece) {
  ExpectMatchesReplaceAll<LineBytesByMemchr>();
}

#if defined(MOSSGATE_LINE_BYTES_AVX2)
TEST(AppendNormalizedTest, Avx2SearchMatchesReplaceAllOnEveryPiece) {
  if (!HasAvx2()) GTEST_SKIP() << "the processor has no AVX2";
  ExpectMatchesReplaceAll<LineBytesByAvx2>();
}
#endif

// Each copy, asked from every point of a piece, names the first line byte from there on and
// copies exactly the bytes before it. It may write past them, but never more than the piece has
// left: the guard bytes after that stay as they were.
template <class Finder>
void ExpectCopiesUpToTheFirstLineByte(const std::string& piece, Finder& finder) {
  const char* const begin = piece.data();
  const char* const end = begin + piece.size();
  // first[i]: the first line byte at or after offset i, found going backwards.
  std::vector<const char*> first(piece.size() + 1, end);
  for (std::size_t i = piece.size(); i-- > 0;)
    first[i] = IsLineByte(piece[i]) ? begin + i : first[i + 1];
  constexpr std::size_t kGuard = 64;
  for (std::size_t i = 0; i <= piece.size(); ++i) {
    std::string room(piece.size() - i + kGuard, '#');
    char* out = room.data();
    const char* const stop = finder.CopyText(begin + i, out);
    ASSERT_EQ(stop, first[i]) << "at " << i << " of " << piece.size();
    const auto copied = static_cast<std::size_t>(stop - (begin + i));
    ASSERT_EQ(out, room.data() + copied) << "at " << i << " of " << piece.size();
    ASSERT_EQ(room.substr(0, copied), piece.substr(i, copied)) << "at " << i;
    ASSERT_EQ(room.substr(piece.size() - i), std::string(kGuard, '#')) << "at " << i;
  }
}

TEST(AppendNormalizedTest, EachCopyStopsAtTheFirstLineByteFromEveryPoint) {
  for (const std::string& piece : Pieces()) {
    LineBytesByMemchr by_memchr(piece.data(), piece.data() + piece.size());
    ExpectCopiesUpToTheFirstLineByte(piece, by_memchr);
#if defined(MOSSGATE_LINE_BYTES_AVX2)
    if (HasAvx2()) {
      LineBytesByAvx2 by_avx2(piece.data(), piece.data() + piece.size());
      ExpectCopiesUpToTheFirstLineByte(piece, by_avx2);
    }
#endif
  }
}

// The search the server uses, on the 1024-byte pieces the driver hands out: one relayed line
// after another, a run split across two pieces.
TEST(AppendNormalizedTest, LinesAcrossPiecesKeepTheirEnds) {
  // The first line's CR is the last byte of the first piece, its LF the first of the second.
  std::string stream = "PRIVMSG #c :" + std::string(1023 - 12, 'a') + "\r\n";
  for (std::size_t i = 0; i < 40; ++i) {
    stream += "PRIVMSG #c :" + std::string(60 + i * 7, static_cast<char>('a' + i % 26)) + "\r\n";
  }
  InputText buffer;
  std::string expected;
  for (std::size_t at = 0; at < stream.size(); at += 1024) {
    const std::string_view piece = std::string_view(stream).substr(at, 1024);
    AppendNormalized(buffer, piece);
    expected += Reference(piece).substr(1);
  }
  EXPECT_EQ(buffer.Unhandled(), expected);
  EXPECT_EQ(buffer.Unhandled().substr(1022, 3), "a\r\r");
}

}  // namespace
}  // namespace mossgate
