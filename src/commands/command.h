// What every command handler shares: its signature and what it returns. A handler is given
// the slot of a client whose line it handles and the parameter text (everything after the
// first blank of the line, unchanged; "" without one).
#pragma once

#include <string_view>

namespace mossgate {

// What a handler did to its client's connection: nothing (kConnected), or the client left
// (Quit, with the text its channels are told). A handler never closes its client itself: the
// connection's owner (conn/) closes it, tells its channels and handles nothing more of its
// input. conn/'s own steps return kGone once they have closed a client. The text is a view
// into the line the handler was given and is read before the next line is cut.
class ClientStatus {
 public:
  static const ClientStatus kConnected;
  static const ClientStatus kGone;
  static constexpr ClientStatus Quit(std::string_view text) { return ClientStatus(true, text); }

  constexpr bool gone() const { return gone_; }
  constexpr std::string_view quit_text() const { return quit_text_; }
  // Compares what happened, not the text.
  constexpr bool operator==(const ClientStatus& other) const { return gone_ == other.gone_; }

 private:
  constexpr ClientStatus(bool gone, std::string_view text) : gone_(gone), quit_text_(text) {}
  bool gone_;
  std::string_view quit_text_;
};

inline constexpr ClientStatus ClientStatus::kConnected = ClientStatus(false, {});
inline constexpr ClientStatus ClientStatus::kGone = ClientStatus(true, {});

using CommandHandler = ClientStatus (*)(int slot, std::string_view params);

}  // namespace mossgate
