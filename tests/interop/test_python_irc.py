"""Private messages between two clients on Debian's python3-irc library and a real mossgate: the
library's events show the welcome with the full nick!user@host, a private message with its
source and target, a message to the receiver's nick in other letter case (delivered, and named
with the receiver's own spelling), a message whose text holds colons and non-ASCII bytes, a
CTCP ACTION (the \\x01 framing kept), a NOTICE, the 401 reply for a nick nobody has (the nick
as its argument), and a JOIN with a colon before the channel. The
library decides which event a line is (privmsg, privnotice, action, nosuchnick) from the
command, the target and the text, so each of them checks one part of the relayed line.
"""

import harness
import clients


class PythonIrcPrivateMessages(harness.InteropTest):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.ann = clients.start_pyirc(self, self.server, "ann", user="annuser",
                                       realname="Ann on python3-irc")
        self.bob = clients.start_pyirc(self, self.server, "Bob", user="bobuser")
        for client, prefix in ((self.ann, "ann!annuser@127.0.0.1"),
                               (self.bob, "Bob!bobuser@127.0.0.1")):
            welcome = client.wait(lambda e: e["type"] == "welcome", "the 001 welcome")
            self.assertEqual(welcome["arguments"],
                             [f"Welcome to the IRC server at irc.test {prefix}"])

    def private(self, client, kind, text):
        return client.wait(lambda e: e["type"] == kind and e["arguments"][-1:] == [text],
                           f"the {kind} {text!r}")

    def test_private_messages(self):
        ann, bob = self.ann, self.bob
        ann.send("say", target="Bob", text="hello Bob")
        event = self.private(bob, "privmsg", "hello Bob")
        self.assertEqual((event["source"], event["target"]),
                         ("ann!annuser@127.0.0.1", "Bob"))

        # Nicks match in any letter case; the relayed line names the receiver as it is spelt.
        ann.send("say", target="bOB", text="case does not matter")
        event = self.private(bob, "privmsg", "case does not matter")
        self.assertEqual(event["target"], "Bob")

        ann.send("say", target="Bob", text="time: 10:30 :-) grüße")
        self.private(bob, "privmsg", "time: 10:30 :-) grüße")

        bob.send("action", target="ann", text="waves back")
        event = self.private(ann, "action", "waves back")
        self.assertEqual((event["nick"], event["target"]), ("Bob", "ann"))

        bob.send("notice", target="ann", text="a notice for ann")
        event = self.private(ann, "privnotice", "a notice for ann")
        self.assertEqual(event["source"], "Bob!bobuser@127.0.0.1")

        # Each message reached Bob once, in order, and nothing else came from ann.
        texts = [e["arguments"][-1] for e in bob.find(lambda e: e.get("nick") == "ann")]
        self.assertEqual(texts, ["hello Bob", "case does not matter", "time: 10:30 :-) grüße"])
        self.stop_server(self.server)

    def test_message_to_an_unknown_nick(self):
        self.ann.send("say", target="nobody", text="anyone there?")
        event = self.ann.wait(lambda e: e["type"] == "nosuchnick", "the 401 reply")
        self.assertEqual(event["target"], "ann")
        # The library hands apps the nick as the reply's first argument, the text after it.
        self.assertEqual(event["arguments"], ["nobody", "No such nick/channel (nobody)"])
        self.stop_server(self.server)

    def test_join_with_a_colon_before_the_channel(self):
        """Limnoria and other bots put a colon before every last parameter: the JOIN works."""
        self.ann.send("raw", line="JOIN :#colon")
        event = self.ann.wait(lambda e: e["type"] == "join", "its JOIN echo")
        self.assertEqual((event["source"], event["target"]), ("ann!annuser@127.0.0.1", "#colon"))
        self.ann.wait(lambda e: e["type"] == "endofnames" and "#colon" in e["arguments"],
                      "the end of the names of #colon")
        self.stop_server(self.server)


if __name__ == "__main__":
    harness.main()
