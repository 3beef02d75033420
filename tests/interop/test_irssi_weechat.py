"""Irssi and WeeChat in one channel on a real mossgate: each shows the other's join, messages,
operator status, topic, nick change, private messages and quit, a ban WeeChat sets and lifts,
irssi's two-word WHOIS, irssi's next nick when its nick is in use and WeeChat's unban of two
masks, read from irssi's window text
(tmux capture-pane) and WeeChat's buffer lines (its logger files). The two clients parse the
server's lines differently (irssi keeps its own nick list and takes op marks from MODE lines,
WeeChat draws "Mode ... by ..." and the topic lines from their own parsing), so a malformed
prefix, a missing echo or a wrong parameter shows up as a missing or wrong line on screen.
"""

import re
import time

import harness
import clients
from harness import wait_for


class IrssiAndWeeChat(harness.InteropTest):
    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        self.irssi = clients.Irssi(self, "irs", user="irsuser", realname="Irssi User")
        self.irssi.connect(self.server)
        self.irssi.type("/join #moss")
        # The creator of a channel is made its operator by the server itself.
        self.irssi.wait_screen(r"ServerMode/#moss \[\+o irs\] by irc\.test", "op for the creator")
        self.wee = clients.WeeChat(self, self.server, "wee", user="weeuser",
                                   realname="WeeChat User")
        self.wee.wait_registered()
        self.wee.command("/join #moss", "irc.server.moss")
        self.irssi.wait_screen(r"-!- wee \[weeuser@127\.0\.0\.1\] has joined #moss", "wee's join")
        # WeeChat counts the operators from the @ marks of the NAMES reply.
        self.wee.wait_line("irc.moss.#moss", r"Channel #moss: 2 nicks \(1 op, 0 voices, 1 normal\)",
                           "the names of #moss with irs as its operator")

    def test_messages_operator_and_topic(self):
        irssi, wee = self.irssi, self.wee
        wee.command("hello from weechat", "irc.moss.#moss")
        irssi.wait_screen(r"^\d\d:\d\d < wee> hello from weechat\s*$", "wee's channel message")
        irssi.type("hello from irssi")
        wee.wait_line("irc.moss.#moss", r"\t@irs\thello from irssi$", "irs's channel message")

        irssi.type("/op wee")
        irssi.wait_screen(r"-!- mode/#moss \[\+o wee\] by irs\s*$", "the op it gave")
        wee.wait_line("irc.moss.#moss", r"\tMode #moss \[\+o wee\] by irs$", "its op by irs")
        # Irssi takes the new mark from the MODE line into its nick list.
        wee.command("said as an operator", "irc.moss.#moss")
        irssi.wait_screen(r"<@wee> said as an operator\s*$", "wee's message with the op mark")
        # By now a copy of a message sent back to its own sender would have come: none did.
        self.assertEqual(len(re.findall(r"hello from irssi", irssi.screen())), 1)
        self.assertEqual(len(re.findall(r"hello from weechat", irssi.screen())), 1)
        self.assertEqual(len(re.findall(r"hello from irssi", wee.channel_buffer("#moss"))), 1)
        self.assertEqual(len(re.findall(r"hello from weechat", wee.channel_buffer("#moss"))), 1)

        wee.command("/topic Interop topic, with a comma", "irc.moss.#moss")
        wee.wait_line("irc.moss.#moss",
                      r'\twee has changed topic for #moss to "Interop topic, with a comma"$',
                      "its topic change")
        irssi.wait_screen(r"-!- wee changed the topic of #moss to: Interop topic, with a comma\s*$",
                          "wee's topic change")
        # A topic query answers 332 and 333 (setter and time), which irssi shows as two lines.
        irssi.type("/topic")
        irssi.wait_screen(r"-!- Topic for #moss: Interop topic, with a comma\s*$", "the 332 reply")
        shown = irssi.wait_screen(r"-!- Topic set by wee \S* ?\[(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})\]",
                                  "the 333 reply with the setter and the time")
        # The time is the UNIX time of the change, which irssi shows in local time.
        when = time.mktime(time.strptime(shown.group(1), "%a %b %d %H:%M:%S %Y"))
        self.assertLess(abs(when - time.time()), 600, f"333 time shown as {shown.group(1)}")
        self.stop_server(self.server)

    def test_nick_change_private_messages_and_quit(self):
        irssi, wee = self.irssi, self.wee
        wee.command("/nick wee2", "irc.moss.#moss")
        wee.wait_line("irc.moss.#moss", r"\tYou are now known as wee2$", "its own nick change")
        irssi.wait_screen(r"-!- wee is now known as wee2\s*$", "wee's nick change")

        irssi.type("/msg wee2 private hello")
        wee.wait_line("irc.moss.irs", r"\tirs\tprivate hello$", "irs's private message")
        wee.command("/msg irs private answer", "irc.moss.#moss")
        irssi.window("wee2")
        irssi.wait_screen(r"<wee2> private answer\s*$", "wee2's private message in its query")

        irssi.window("#moss")
        wee.command("/quit bye now", "irc.moss.#moss")
        # The server relays the QUIT parameter as sent, colon included: "QUIT ::bye now".
        irssi.wait_screen(r"-!- wee2 \[weeuser@127\.0\.0\.1\] has quit \[:bye now\]\s*$",
                          "wee2's quit")
        wait_for(lambda: wee.proc.poll() is not None, "weechat to exit after /quit", 15)
        # Irssi's nick list no longer holds wee2: its count of #moss is one nick.
        irssi.type("/names")
        irssi.wait_screen(r"#moss: Total of 1 nicks \[1 ops, 0 halfops, 0 voices, 0 normal\]",
                          "a names list without wee2")
        self.stop_server(self.server)

    def test_ban_from_weechat_and_whois_from_irssi(self):
        """Both clients plan their commands from what the server announces: WeeChat takes /ban
        only when 005's CHANMODES lists b (to CHANMODES=mnt it answered "channel mode b is not
        supported by server"), and irssi's two-word /whois, its idle query, is answered, with
        the server and network in the 312 line."""
        irssi, wee = self.irssi, self.wee
        left = "irs (irsuser@127.0.0.1) has left #moss"
        joined = "irs (irsuser@127.0.0.1) has joined #moss"

        def wee_sees(text, times, what):
            wait_for(lambda: wee.channel_buffer("#moss").count(text) >= times,
                     f"weechat to show {what}")

        irssi.type("/op wee")
        wee.wait_line("irc.moss.#moss", r"\tMode #moss \[\+o wee\] by irs$", "its op by irs")
        # WeeChat bans by user and host once it has seen them in a JOIN.
        irssi.type("/part #moss")
        wee_sees(left, 1, "irs leaving")
        irssi.type("/join #moss")
        wee_sees(joined, 1, "irs joining again")
        wee.command("/ban irs", "irc.moss.#moss")
        wee.wait_line("irc.moss.#moss", r"\tMode #moss \[\+b \*!irsuser@127\.0\.0\.1\] by wee$",
                      "its ban of irs")
        irssi.wait_screen(r"-!- mode/#moss \[\+b \*!irsuser@127\.0\.0\.1\] by wee\s*$",
                          "wee's ban")
        # The ban holds: irssi cannot come back until WeeChat lifts it.
        irssi.type("/part #moss")
        wee_sees(left, 2, "irs leaving again")
        irssi.type("/join #moss")
        # Irssi shows error numerics in its status window.
        irssi.window("1")
        irssi.wait_screen(r"-!- Cannot join to channel .*\(You are banned\)\s*$", "the 474")
        # With irs gone from the channel WeeChat no longer knows its host: /unban takes the mask.
        wee.command("/unban *!irsuser@127.0.0.1", "irc.moss.#moss")
        wee.wait_line("irc.moss.#moss", r"\tMode #moss \[-b \*!irsuser@127\.0\.0\.1\] by wee$",
                      "its unban of irs")
        # The 474 names the channel as its parameter, so irssi drops its own #moss and a
        # second /join goes out.
        irssi.type("/join #moss")
        wee_sees(joined, 2, "irs joining after the unban")

        irssi.type("/whois wee wee")
        irssi.window("1")
        irssi.wait_screen(r"-!-  server   : irc\.test \[InteropNet\]\s*$", "the 312 line")
        irssi.wait_screen(r"-!- End of WHOIS\s*$", "the end of the WHOIS")
        self.stop_server(self.server)

    def test_nick_in_use_and_unban_of_two_masks(self):
        """Irssi builds its next nick from the 433's nick parameter (it used to build one from
        the text), and WeeChat's /unban of two masks sends one MODE with a "b" for each, which
        removes both."""
        irssi, wee = self.irssi, self.wee
        second = clients.Irssi(self, "irs", user="second", home="irssi-second")
        second.nick = "irs_"  # what irssi makes of "433 * irs :Nickname is already in use"
        second.connect(self.server)

        irssi.type("/op wee")
        wee.wait_line("irc.moss.#moss", r"\tMode #moss \[\+o wee\] by irs$", "its op by irs")
        irssi.type("/quote MODE #moss +bb *!*@10.9.9.8 *!*@10.9.9.9")
        for mask in (r"\*!\*@10\.9\.9\.8", r"\*!\*@10\.9\.9\.9"):
            wee.wait_line("irc.moss.#moss", rf"\tMode #moss \[\+b {mask}\] by irs$", "a ban")
        wee.command("/unban *!*@10.9.9.8 *!*@10.9.9.9", "irc.moss.#moss")
        for mask in (r"\*!\*@10\.9\.9\.8", r"\*!\*@10\.9\.9\.9"):
            wee.wait_line("irc.moss.#moss", rf"\tMode #moss \[-b {mask}\] by wee$", "an unban")
        self.stop_server(self.server)


if __name__ == "__main__":
    harness.main()
