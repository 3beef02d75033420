"""Irssi over TLS on a real mossgate: irssi connects to the TLS port with the certificate the
test made as its only trusted authority (so the session is verified, host name included),
registers, joins and talks with a plain client on the other port. The peer sees irssi's real
address as its host, and the status page marks irssi's row as TLS and not the peer's.
"""

import urllib.request

import harness
import clients


class IrssiOverTls(harness.InteropTest):
    def test_irssi_over_tls_talks_with_a_plain_client(self):
        server = self.start_server(tls=True, webport=True)
        self.assertIn(f"TLS on port {server.tlsport}", server.log())
        irssi = clients.Irssi(self, "irs")
        irssi.type(f"/connect -tls -tls_verify -tls_cafile {server.cert_path} 127.0.0.1 "
                   f"{server.tlsport}")
        irssi.wait_screen(rf"-!- Welcome to the IRC server at {harness.DOMAIN} irs!",
                          "the 001 welcome over TLS")
        irssi.type("/join #sec")
        irssi.wait_screen(r"ServerMode/#sec \[\+o irs\] by irc\.test", "its op in #sec")

        peer = self.raw_client(server, "peer")
        peer.wait_registered()
        peer.send("JOIN #sec")
        irssi.wait_screen(r"-!- peer \[peer@127\.0\.0\.1\] has joined #sec", "the peer's join")
        peer.send("PRIVMSG #sec :in clear")
        irssi.wait_screen(r"< peer> in clear\s*$", "the peer's message")
        irssi.type("sealed")
        peer.wait_line(lambda l: l == ":irs!irs@127.0.0.1 PRIVMSG #sec :sealed",
                       "irssi's message, with its real address as host")

        with urllib.request.urlopen(f"http://127.0.0.1:{server.webport}/", timeout=10) as r:
            page = r.read().decode("latin-1")
        self.assertIn("irs!irs@127.0.0.1 [TLS]<br>", page)
        self.assertIn("peer!peer@127.0.0.1<br>", page)
        self.assertIn("LOGGED IN #1 - irs!irs@127.0.0.1", server.log())
        self.stop_server(server)


if __name__ == "__main__":
    harness.main()
