"""ii and irc-framework in one channel on a real mossgate: ii's out files and the events of the
Node.js library show each other's join, channel and private messages, the operator status one
gives the other, a topic change, a nick change and a quit. ii is the strictest reader of the
server's lines here (it splits them itself, with no IRC library), irc-framework the most
elaborate (it parses ISUPPORT, NAMES prefixes and MODE parameters into structured events), so
between them a line that is valid but unusual, or wrong, is noticed.

ii 1.8 reads the new nick of a NICK line only after a colon, so it shows a nick change only
because the server sends ':old!user@host NICK :new'.
"""

import harness
import clients


class IiAndIrcFramework(harness.InteropTest):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.ii = clients.Ii(self, self.server, "iin", realname="ii User")
        self.ii.wait_out("", r"^\d+ Welcome to the IRC server at irc\.test iin!iin@127\.0\.0\.1$",
                         "the 001 welcome with its nick!user@host")
        self.ii.write("/j #moss")
        self.ii.wait_out("#moss", r"^\d+ -!- iin\(iin@127\.0\.0\.1\) has joined #moss$", "its join")
        self.node = clients.start_node(self, self.server, "nod", user="noduser",
                                       gecos="irc-framework User")
        self.node.wait(lambda e: e["type"] == "registered" and e["nick"] == "nod", "registration")
        self.node.send("join", channel="#moss")
        self.ii.wait_out("#moss", r"^\d+ -!- nod\(noduser@127\.0\.0\.1\) has joined #moss$",
                         "nod's join")
        names = self.node.wait(lambda e: e["type"] == "userlist" and e["channel"] == "#moss",
                               "the names of #moss")
        # The library reads the @ of the NAMES reply as mode o, with its default prefixes.
        self.assertEqual([(u["nick"], u["modes"]) for u in names["users"]],
                         [("iin", ["o"]), ("nod", [])])

    def test_messages_operator_topic_and_quit(self):
        ii, node = self.ii, self.node
        ii.write("hello from ii", "#moss")
        message = node.wait(lambda e: e["type"] == "privmsg" and e["target"] == "#moss",
                            "ii's channel message")
        self.assertEqual((message["nick"], message["ident"], message["hostname"],
                          message["message"]), ("iin", "iin", "127.0.0.1", "hello from ii"))
        node.send("say", target="#moss", text="hello from irc-framework")
        ii.wait_out("#moss", r"^\d+ <nod> hello from irc-framework$", "nod's channel message")

        ii.write("/MODE #moss +o nod", "#moss")
        mode = node.wait(lambda e: e["type"] == "mode", "the MODE line")
        self.assertEqual((mode["target"], mode["nick"], mode["modes"]),
                         ("#moss", "iin", [{"mode": "+o", "param": "nod"}]))
        ii.wait_out("#moss", r"^\d+ -!- iin changed mode/#moss -> \+o nod\s*$", "the op it gave")
        # By now a copy of a message sent back to its own sender would have come: none did.
        self.assertEqual(ii.out("#moss").count("hello from ii"), 1)
        self.assertEqual(len(node.find(lambda e: e["type"] == "privmsg")), 1)

        node.send("topic", channel="#moss", text="topic from irc-framework")
        ii.wait_out("#moss", r'^\d+ -!- nod changed topic to "topic from irc-framework"$',
                    "nod's topic change")
        topic = node.wait(lambda e: e["type"] == "topic" and e.get("nick") == "nod",
                          "its own topic change")
        self.assertEqual((topic["channel"], topic["topic"]), ("#moss", "topic from irc-framework"))

        node.send("quit", text="node leaves")
        node.wait(lambda e: e["type"] == "close", "the end of its connection")
        # ii writes quits to the server's out file; the message keeps the colon sent in QUIT.
        ii.wait_out("", r'^\d+ -!- nod\(noduser@127\.0\.0\.1\) has quit ":node leaves"$',
                    "nod's quit")
        self.stop_server(self.server)

    def test_private_messages_and_nick_change(self):
        ii, node = self.ii, self.node
        node.send("say", target="iin", text="private to ii")
        ii.wait_out("nod", r"^\d+ <nod> private to ii$", "nod's private message in its query")
        ii.write("/j nod private to node")
        message = node.wait(lambda e: e["type"] == "privmsg" and e["target"] == "nod",
                            "ii's private message")
        self.assertEqual((message["nick"], message["message"]), ("iin", "private to node"))

        node.send("nick", nick="nod2")
        node.wait(lambda e: e["type"] == "nick" and e["new_nick"] == "nod2", "its own nick change")
        node.send("whoami")
        whoami = node.wait(lambda e: e["type"] == "whoami", "its own nick")
        self.assertEqual(whoami["nick"], "nod2", "the library did not take its new nick")
        node.send("say", target="iin", text="from the new nick")
        ii.wait_out("nod2", r"^\d+ <nod2> from the new nick$", "a message from nod's new nick")

        # Last, since ii itself keeps its old nick (see above): the library sees the change.
        ii.write("/n iin2")
        change = node.wait(lambda e: e["type"] == "nick" and e["nick"] == "iin", "ii's nick change")
        self.assertEqual((change["new_nick"], change["ident"], change["hostname"]),
                         ("iin2", "iin", "127.0.0.1"))
        self.stop_server(self.server)

    def test_ii_shows_a_nick_change(self):
        """ii 1.8 reads the new nick of a NICK line only after a colon, and the server sends
        ':nod!noduser@127.0.0.1 NICK :nod2' (it sent the bare form once, and ii showed no
        change at all)."""
        self.node.send("nick", nick="nod2")
        self.node.wait(lambda e: e["type"] == "nick" and e["new_nick"] == "nod2",
                       "its own nick change")
        self.ii.wait_out("", r"^\d+ -!- nod changed nick to nod2$", "nod's nick change")


if __name__ == "__main__":
    harness.main()
