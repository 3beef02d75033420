// ServeStatusHandle and BuildStatusPage. The page is built whole into StatusPage, handed to the
// driver in one DriverSend and emptied again, so StatusPage holds nothing between browsers.
// Every byte is fixed text except the version, the clock and the slot rows; the rows show what
// clients sent (nick, user name) and the peer address, and those pass through HtmlText so that
// no client can put markup on the page another person's browser renders.
#include "status/status_page.h"

#include <string_view>

#include "driver/driver.h"
#include "platform/clock.h"
#include "state/clients.h"
#include "state/state.h"
#include "util/ascii.h"

namespace mossgate {
namespace {

// `text` with the five characters HTML gives a meaning in text and in quoted attributes
// replaced by their entities; every other byte, NUL and bytes >= 0x80 included, is kept.
std::string HtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

void ServeStatusHandle() {
  const uint8_t handle_state = DriverStatus(state.web_handle);
  if (handle_state == STATE_CLOSED || handle_state == STATE_PEER_CLOSED ||
      handle_state == STATE_RESET) {
    DriverClose(state.web_handle);
    state.web_handle = DriverListen(state.web_port);
  } else if (handle_state == STATE_ESTABLISHED) {
    // The request is never read: the page goes out as soon as the connection stands, and
    // whatever the browser sent is dropped with the close.
    state.status_page = BuildStatusPage();
    DriverSend(state.web_handle, state.status_page);
    state.status_page.clear();
    DriverClose(state.web_handle);
  }
}

std::string BuildStatusPage() {
  const std::string& v = state.server_version;
  const LocalTime now = ClockNow();
  std::string page = "HTTP/1.1 200 OK\r\nContent-type: text/html\r\n\r\n";
  page += "<html><title>MOSSGATE " + v + "</title><body bgcolor=#FFFFFF text=#000000>";
  page +=
      "<center><table width=100% border=1 bgcolor=#F0F0F0><tr><td><center><font size=+2>MOSSGATE " +
      v + "</font><p><font size=+1>HTTP status interface</font><br><i>Generated dynamically at " +
      TimeText(now) + " on " + DateText(now) +
      "</i></td></tr></table><br><table width=512 border=2><tr><td>";
  // CurrentSlot is the row counter, as the slot visits that follow in the same pass use it.
  for (state.current_slot = 1; state.current_slot <= CLIENT_MAX; ++state.current_slot) {
    const int slot = state.current_slot;
    page += "<b>Handle" + BlankNumber(slot) + ":</b> ";
    if (Client(slot).nick.empty()) {
      page += "Waiting for connection...";
    } else {
      page += HtmlText(ClientPrefix(slot));
      if (DriverIsTls(static_cast<int16_t>(slot))) page += " [TLS]";
    }
    page += "<br>";
  }
  page += "</td></tr></table><br><hr><i>MOSSGATE " + v +
          " by the MOSSGATE developers<br><a href=\"https://example.org/mossgate/\">"
          "example.org/mossgate</a></i>";
  return page;
}

}  // namespace mossgate
