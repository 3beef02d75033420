"""Irssi's lag check against a real mossgate: with lag_check_time 5s and lag_max_before_disconnect
20s, irssi sends PING every 5 s and drops a server whose PONG has not come back within 20 s.
Holding the connection for 40 s therefore proves that the server answers PING with a PONG that
irssi accepts (irssi matches the reply by the PONG command, not by any echoed text): afterwards
irssi has not said it is disconnecting, its next channel message still reaches a peer on the
same connection, and the server never logged the connection's end. The relay's transcript
shows that irssi really pinged during the hold, so the test cannot pass without a lag check.
"""

import re
import time

import harness
import clients

HOLD_SECONDS = 40


class IrssiKeepAlive(harness.InteropTest):
    def assertNoGiveUp(self, pattern, irssi):
        found = pattern.search(irssi.screen())
        if found:
            self.fail(f"irssi dropped the server: {found.group(0).strip()}")

    def test_connection_survives_the_lag_check(self):
        server = self.start_server()
        irssi = clients.Irssi(self, "irs", irc_core={"lag_check_time": "5s",
                                                     "lag_max_before_disconnect": "20s"})
        irssi.connect(server)
        irssi.type("/join #keep")
        irssi.wait_screen(r"ServerMode/#keep \[\+o irs\] by irc\.test", "its op in #keep")
        peer = self.raw_client(server, "peer")
        peer.wait_registered()
        peer.send("JOIN #keep")
        irssi.wait_screen(r"-!- peer \[peer@127\.0\.0\.1\] has joined #keep", "the peer's join")

        # Hold the connection; stop early only if irssi gives up on the server.
        gave_up = re.compile(r".*(No PONG reply|Connection lost|Disconnected from).*")
        deadline = time.monotonic() + HOLD_SECONDS
        for _ in range(HOLD_SECONDS * 2 + 10):
            if time.monotonic() >= deadline:
                break
            self.assertNoGiveUp(gave_up, irssi)
            time.sleep(0.5)

        irssi.window("1")
        irssi.wait_screen(r"-!- Welcome to the IRC server at irc\.test irs!", "its status window")
        self.assertNoGiveUp(gave_up, irssi)
        irssi.window("#keep")
        irssi.type("still here after the hold")
        peer.wait_line(lambda l: l == ":irs!irs@127.0.0.1 PRIVMSG #keep :still here after the hold",
                       "irssi's message after the hold")

        # The lag check ran: irssi pinged during the hold and each ping was answered.
        irssi_conn = 1  # irssi connected first through the relay
        wire = server.wire().splitlines()
        pings = [l for l in wire if re.match(rf"\S+ c{irssi_conn} >> PING ", l)]
        pongs = [l for l in wire if re.match(rf"\S+ c{irssi_conn} << :irc\.test PONG ", l)]
        self.assertGreaterEqual(len(pings), 2, "irssi did not run its lag check")
        self.assertGreaterEqual(len(pongs), len(pings) - 1, "pings went unanswered")
        self.assertNotIn("DISCONNECT", server.log())
        self.stop_server(server)


if __name__ == "__main__":
    harness.main()
