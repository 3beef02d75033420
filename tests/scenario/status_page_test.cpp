// The status page on the web port: the whole response to a browser, the close and the fresh
// listen on a later pass, the slot rows as clients arrive, the escaping of what clients sent,
// and the web handle in the states the server re-listens on or leaves alone.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "state/state.h"
#include "support/fixture.h"

namespace mossgate::testing {
namespace {

using Op = ScriptedBackend::Op;

inline constexpr int32_t WEB_PORT = 8080;  // the status port every case here configures

// The page with no clients at the fixture's clock, written out whole.
const std::string kIdlePage =
    "HTTP/1.1 200 OK\r\n"
    "Content-type: text/html\r\n"
    "\r\n"
    "<html><title>MOSSGATE v1.0 alpha [build 83008]</title><body bgcolor=#FFFFFF text=#000000>"
    "<center><table width=100% border=1 bgcolor=#F0F0F0><tr><td><center><font size=+2>MOSSGATE "
    "v1.0 alpha [build 83008]</font><p><font size=+1>HTTP status interface</font><br><i>Generated "
    "dynamically at 12:00:00 on 06-15-2008</i></td></tr></table><br><table width=512 border=2>"
    "<tr><td>"
    "<b>Handle 1:</b> Waiting for connection...<br>"
    "<b>Handle 2:</b> Waiting for connection...<br>"
    "<b>Handle 3:</b> Waiting for connection...<br>"
    "<b>Handle 4:</b> Waiting for connection...<br>"
    "<b>Handle 5:</b> Waiting for connection...<br>"
    "<b>Handle 6:</b> Waiting for connection...<br>"
    "<b>Handle 7:</b> Waiting for connection...<br>"
    "<b>Handle 8:</b> Waiting for connection...<br>"
    "<b>Handle 9:</b> Waiting for connection...<br>"
    "<b>Handle 10:</b> Waiting for connection...<br>"
    "<b>Handle 11:</b> Waiting for connection...<br>"
    "<b>Handle 12:</b> Waiting for connection...<br>"
    "<b>Handle 13:</b> Waiting for connection...<br>"
    "<b>Handle 14:</b> Waiting for connection...<br>"
    "<b>Handle 15:</b> Waiting for connection...<br>"
    "<b>Handle 16:</b> Waiting for connection...<br>"
    "</td></tr></table><br><hr><i>MOSSGATE v1.0 alpha [build 83008] by the MOSSGATE developers"
    "<br><a href=\"https://example.org/mossgate/\">example.org/mossgate</a></i>";

// The page at `time` on 06-15-2008 whose rows are `shown` (slot -> what follows "</b> ") and
// "Waiting for connection..." for every other slot.
std::string Page(const std::map<int, std::string>& shown, const std::string& time = "12:00:00") {
  std::string page =
      "HTTP/1.1 200 OK\r\nContent-type: text/html\r\n\r\n"
      "<html><title>MOSSGATE v1.0 alpha [build 83008]</title><body bgcolor=#FFFFFF "
      "text=#000000><center><table width=100% border=1 bgcolor=#F0F0F0><tr><td><center><font "
      "size=+2>MOSSGATE v1.0 alpha [build 83008]</font><p><font size=+1>HTTP status "
      "interface</font><br><i>Generated dynamically at " +
      time + " on 06-15-2008</i></td></tr></table><br><table width=512 border=2><tr><td>";
  for (int slot = 1; slot <= 16; ++slot) {
    auto it = shown.find(slot);
    page += "<b>Handle " + std::to_string(slot) + ":</b> " +
            (it == shown.end() ? "Waiting for connection..." : it->second) + "<br>";
  }
  page +=
      "</td></tr></table><br><hr><i>MOSSGATE v1.0 alpha [build 83008] by the MOSSGATE "
      "developers<br><a href=\"https://example.org/mossgate/\">example.org/mossgate</a></i>";
  return page;
}

// The driver calls of the web step of the last pass (everything before slot 1's status call),
// one per line: "status 0 = 4", "send 0 1024", "poll", "close 0", "listen 0 8080", "receive 0".
std::string WebStep(const std::vector<ScriptedBackend::Call>& calls) {
  std::string out;
  for (const auto& call : calls) {
    const std::string h = std::to_string(call.handle);
    const std::string v = std::to_string(call.value);
    switch (call.op) {
      case Op::kStatus:
        if (call.handle == 1) return out;
        out += "status " + h + " = " + v + "\n";
        break;
      case Op::kSend:
        out += "send " + h + " " + v + "\n";
        break;
      case Op::kPoll:
        out += "poll\n";
        break;
      case Op::kClose:
        out += "close " + h + "\n";
        break;
      case Op::kListen:
        out += "listen " + h + " " + v + "\n";
        break;
      case Op::kReceive:
        out += "receive " + h + "\n";
        break;
      case Op::kInit:
        out += "init\n";
        break;
    }
  }
  return out;
}

// The bytes of every send on `handle` in the recorded calls, run together.
std::string SentOn(const std::vector<ScriptedBackend::Call>& calls, int handle) {
  std::string out;
  for (const auto& call : calls) {
    if (call.op == Op::kSend && call.handle == handle) out += call.bytes;
  }
  return out;
}

class StatusPageTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    web_port = WEB_PORT;
    ASSERT_TRUE(Up());
  }

  // Restart with the bring-up's own driver calls dropped, so backend.calls starts at a pass.
  bool Up() {
    const bool up = Restart();
    backend.calls.clear();
    return up;
  }

  // A browser that connects now and is served on the next pass; returns its page.
  std::string Browse() {
    const ClientId browser = backend.Connect(WEB_PORT);
    EXPECT_NE(browser, ClientId{}) << "the web handle should be listening";
    Pass();
    EXPECT_TRUE(backend.ClosedByServer(browser));
    return Take(browser);
  }
};

TEST_F(StatusPageTest, BrowserGetsTheWholePageWithoutItsRequestBeingRead) {
  // The request makes no difference, and sending none at all still gets the page.
  const std::string requests[] = {
      "",
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
      "POST /x?y HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
      std::string("\0\xff garbage", 10),
  };
  ASSERT_GT(kIdlePage.size(), 1024u);
  ASSERT_LE(kIdlePage.size(), 2048u);
  const std::string expected_step = "status 0 = 4\nsend 0 1024\npoll\nsend 0 " +
                                    std::to_string(kIdlePage.size() - 1024) + "\npoll\nclose 0\n";
  for (const std::string& request : requests) {
    ASSERT_TRUE(Up());
    ASSERT_EQ(state.web_handle, 0);
    const ClientId browser = backend.Connect(WEB_PORT, Ipv4Bytes{127, 0, 0, 1});
    ASSERT_NE(browser, ClientId{});
    backend.ClientSend(browser, request);
    Pass();
    EXPECT_EQ(Take(browser), kIdlePage) << "request: '" << request << "'";
    EXPECT_TRUE(backend.ClosedByServer(browser));
    // One DriverSend of the whole page in 1024-byte chunks, a poll after each, then the close.
    EXPECT_EQ(WebStep(backend.calls), expected_step) << "request: '" << request << "'";
    EXPECT_EQ(SentOn(backend.calls, 0), kIdlePage);
    EXPECT_EQ(state.status_page, "") << "the page is not kept between browsers";
    EXPECT_EQ(TakeLog(), std::vector<std::string>{}) << "a browser is not an IRC client";
  }
}

TEST_F(StatusPageTest, HandleListensAgainOnTheNextPassForTheNextBrowser) {
  // Two browsers at the same moment: the first is served, the second waits for the new listen.
  const ClientId first = backend.Connect(WEB_PORT);
  const ClientId second = backend.Connect(WEB_PORT);
  ASSERT_NE(first, ClientId{});
  ASSERT_NE(second, ClientId{});
  Pass();
  EXPECT_EQ(Take(first), kIdlePage);
  EXPECT_TRUE(backend.ClosedByServer(first));
  EXPECT_EQ(Take(second), "");
  EXPECT_FALSE(backend.ClosedByServer(second));
  // Between the close and the new listen the port stays open: a third browser queues too.
  const ClientId third = backend.Connect(WEB_PORT);
  ASSERT_NE(third, ClientId{});

  backend.calls.clear();
  Pass();
  EXPECT_EQ(WebStep(backend.calls), "status 0 = 0\nclose 0\nlisten 0 8080\n");
  EXPECT_EQ(state.web_handle, 0);
  EXPECT_EQ(Take(second), "");

  // The page is built when it is served, so it carries the time of that pass.
  AdvanceClock(3661);
  Pass();
  EXPECT_EQ(Take(second), Page({}, "13:01:01"));
  EXPECT_TRUE(backend.ClosedByServer(second));
  Pass(2);
  EXPECT_EQ(Take(third), Page({}, "13:01:01"));
  EXPECT_TRUE(backend.ClosedByServer(third));
}

TEST_F(StatusPageTest, RowsFollowTheClientsFromUserToNickToRegistration) {
  const ClientId a = Connect({10, 0, 0, 1});
  const ClientId b = Connect({10, 0, 0, 2});
  const ClientId c = Connect({172, 16, 254, 3});
  Pass(2);
  ASSERT_EQ(SlotOf(a), 1);
  ASSERT_EQ(SlotOf(b), 2);
  ASSERT_EQ(SlotOf(c), 3);
  EXPECT_EQ(Browse(), kIdlePage) << "connected clients without a nick are waiting";

  Send(a, "USER bob 0 * :Bob\r\n");
  Send(c, "NICK cat\r\n");
  Pass();
  EXPECT_EQ(Browse(), Page({{3, "cat!@172.16.254.3"}}))
      << "a USER alone shows as waiting; a nick shows at once, before registration";
  EXPECT_EQ(state.slot_state[3], 0);

  Send(a, "NICK ann\r\n");
  Send(c, "USER cuser 0 * :Cat\r\n");
  Pass();
  EXPECT_EQ(state.slot_state[1], 1);
  EXPECT_EQ(state.slot_state[3], 1);
  EXPECT_EQ(Browse(), Page({{1, "ann!bob@10.0.0.1"}, {3, "cat!cuser@172.16.254.3"}}));

  backend.ClientClose(c);
  Pass();
  EXPECT_EQ(Browse(), Page({{1, "ann!bob@10.0.0.1"}})) << "a departed client's row is free again";
}

TEST_F(StatusPageTest, TwoDigitHandlesAndAFullServer) {
  std::map<int, std::string> shown;
  for (int n = 1; n <= 16; ++n) {
    const std::string nick = "n" + std::to_string(n);
    const ClientId client = Register(nick, {10, 0, 0, static_cast<uint8_t>(n)});
    ASSERT_EQ(SlotOf(client), n);
    shown[n] = nick + "!u" + nick + "@10.0.0." + std::to_string(n);
  }
  EXPECT_EQ(Browse(), Page(shown));
}

TEST_F(StatusPageTest, MarkupFromClientsIsEscaped) {
  // Regression: the rows showed the USER word raw, so a client could run script in every
  // browser that opened the page.
  struct Case {
    const char* user;
    const char* shown;  // the user piece as the page must carry it
  };
  const Case cases[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"><img/src=x/onerror=alert(1)>", "&quot;&gt;&lt;img/src=x/onerror=alert(1)&gt;"},
      {"a&b'c", "a&amp;b&#39;c"},
      {"&amp;", "&amp;amp;"},
      {"\xc3\xa9t\xe9", "\xc3\xa9t\xe9"},
      {"plain", "plain"},
  };
  for (const Case& tc : cases) {
    ASSERT_TRUE(Up());
    const ClientId client = Connect({10, 1, 2, 3});
    Send(client, "NICK ann\r\nUSER plain 0 * :x\r\n");
    Pass();
    // Registration keeps markup out of the user name now; the row escapes it anyway, should a
    // later rule let it through.
    state.client_info[1].user = tc.user;
    EXPECT_EQ(Browse(), Page({{1, std::string("ann!") + tc.shown + "@10.1.2.3"}}))
        << "USER " << tc.user;
  }

  // NICK drops every byte outside the nick characters, so markup cannot reach the nick field
  // today; the row escapes it anyway, should a later rule let it through.
  ASSERT_TRUE(Up());
  state.client_info[5].nick = "<b>x</b>";
  state.client_info[5].user = "u";
  state.client_info[5].host = "h";
  EXPECT_EQ(Browse(), Page({{5, "&lt;b&gt;x&lt;/b&gt;!u@h"}}));
}

TEST_F(StatusPageTest, GoneHandleIsClosedAndListenedAgain) {
  // 7: the browser closed before being served; 8: it reset. The fresh listen takes.
  for (const bool reset : {false, true}) {
    ASSERT_TRUE(Up());
    const ClientId browser = backend.Connect(WEB_PORT);
    ASSERT_NE(browser, ClientId{});
    if (reset) {
      backend.ClientReset(browser);
    } else {
      backend.ClientClose(browser);
    }
    backend.calls.clear();
    Pass();
    EXPECT_EQ(WebStep(backend.calls),
              std::string(reset ? "status 0 = 8" : "status 0 = 7") + "\nclose 0\nlisten 0 8080\n");
    EXPECT_EQ(Take(browser), "") << "a browser that is gone is not sent the page";
    EXPECT_TRUE(backend.ClosedByServer(browser));
    backend.calls.clear();
    Pass();
    EXPECT_EQ(WebStep(backend.calls), "status 0 = 1\n") << (reset ? "reset" : "peer closed");
    EXPECT_EQ(Browse(), kIdlePage) << (reset ? "reset" : "peer closed");
  }
}

TEST_F(StatusPageTest, FailedListenIsRepeatedEveryPass) {
  // Every pass finds state 0, closes and listens again, while the IRC slots go on being served:
  // whether the port never opened or stopped opening after one browser was served.
  for (const bool from_bring_up : {true, false}) {
    failed_ports.clear();
    if (from_bring_up) failed_ports = {{WEB_PORT, "Permission denied"}};
    ASSERT_TRUE(Up());
    if (!from_bring_up) {
      backend.FailPort(WEB_PORT, "Address already in use");
      EXPECT_EQ(Browse(), kIdlePage);
    }
    const ClientId irc = Connect();
    for (int pass = 1; pass <= 3; ++pass) {
      backend.calls.clear();
      Pass();
      EXPECT_EQ(WebStep(backend.calls), "status 0 = 0\nclose 0\nlisten 0 8080\n")
          << (from_bring_up ? "from the bring-up" : "after a page") << ", pass " << pass;
      EXPECT_EQ(state.web_handle, 0);
      EXPECT_EQ(backend.Connect(WEB_PORT), ClientId{}) << "a failed listen takes no browser";
    }
    EXPECT_TRUE(Take(irc).starts_with(
        ":srv NOTICE AUTH :*** Welcome to the IRC server at srv! You are connected on handle 1 "
        "of 16.\r\n"));
  }
}

TEST_F(StatusPageTest, UnconfiguredPortCyclesEveryPass) {
  web_port = 0;
  ASSERT_TRUE(Up());
  const ClientId irc = Connect();
  for (int pass = 1; pass <= 3; ++pass) {
    backend.calls.clear();
    Pass();
    EXPECT_EQ(WebStep(backend.calls), "status 0 = 0\nclose 0\nlisten 0 0\n") << "pass " << pass;
  }
  EXPECT_TRUE(Take(irc).starts_with(
      ":srv NOTICE AUTH :*** Welcome to the IRC server at srv! You are connected on handle 1 of "
      "16.\r\n"));
}

TEST_F(StatusPageTest, OtherStatesLeaveTheHandleAlone) {
  for (const int forced : {2, 3, 5, 6, 9, 255}) {
    ASSERT_TRUE(Up());
    const ClientId browser = backend.Connect(WEB_PORT);
    ASSERT_NE(browser, ClientId{});
    backend.ForceState(0, forced);
    for (int pass = 1; pass <= 2; ++pass) {
      backend.calls.clear();
      Pass();
      EXPECT_EQ(WebStep(backend.calls), "status 0 = " + std::to_string(forced) + "\n")
          << "state " << forced << ", pass " << pass;
    }
    EXPECT_EQ(Take(browser), "") << "state " << forced;
    EXPECT_FALSE(backend.ClosedByServer(browser)) << "state " << forced;
    // Once the driver reports the connection again, the waiting browser is served.
    backend.ForceState(0, -1);
    Pass();
    EXPECT_EQ(Take(browser), kIdlePage) << "state " << forced;
    EXPECT_TRUE(backend.ClosedByServer(browser)) << "state " << forced;
  }
}

}  // namespace
}  // namespace mossgate::testing
