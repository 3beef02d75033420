#!/usr/bin/env python3
"""Writes the seeds of the fuzz targets into corpus/config/ and corpus/server/.

A config seed is one selector byte (0: MOSSGATE.INI, 1: OPERS.INI) and the file's bytes. A
server seed is a session in the target's input encoding (see the opening comment of
fuzz_server.cpp): one set-up byte, then events of one byte (low four bits the kind, high four
bits the client index) with their argument bytes. The sessions replay the exchanges of the
scenario tests: registration in both orders, channel life, operators, floods, line ends, the
ping time-out and the status page. Run it again after changing the encoding; the seeds are
small and committed.
"""
import os
import sys

SETUP_NOFLOOD, SETUP_EMPTY_MOTD, SETUP_PING_TIMEOUT, SETUP_WEB_PORT = 1, 2, 4, 8
CONNECT, SEND_RAW, SEND_LINE, CLOSE, RESET, CLOCK, PASS = 0, 1, 2, 5, 6, 7, 8
REGISTER, LONG_LINE, BROWSE = 10, 11, 12
PEER_A, PEER_B, PEER_C, PEER_NONE = 0, 1, 2, 3  # 10.0.0.1, 10.0.0.2, 192.168.1.7, 0.0.0.0
NICKS = ["ann", "Bob", "carl", "dee", "ed|", "f^g", "G_h", "i-j"]


class Session:
    def __init__(self, setup=0):
        self.out = bytearray([setup])

    def event(self, kind, who, *args):
        self.out.append(((who & 15) << 4) | kind)
        self.out.extend(args)
        return self

    def connect(self, who, peer=PEER_A):
        return self.event(CONNECT, who, peer)

    def send(self, who, text):
        data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
        for at in range(0, len(data), 255):
            piece = data[at:at + 255]
            self.event(SEND_RAW, who, len(piece))
            self.out.extend(piece)
        return self

    def passes(self, n=1):
        while n > 0:
            step = min(n, 4)
            self.event(PASS, step - 1)
            n -= step
        return self

    def register(self, who, nick_index, user_first=False):
        return self.event(REGISTER, who, nick_index | (8 if user_first else 0))

    def close(self, who):
        return self.event(CLOSE, who)

    def reset(self, who):
        return self.event(RESET, who)

    def clock(self, seconds):
        # Whole minutes when they fit, seconds otherwise (the odd client index means minutes).
        if seconds % 60 == 0 and seconds // 60 < 256:
            return self.event(CLOCK, 1, seconds // 60)
        return self.event(CLOCK, 0, min(seconds, 255))

    def clock_fraction(self, seconds, quarters):
        # Seconds (0-255) and the part of the second that has passed, in quarters (0-3).
        return self.event(CLOCK, (quarters & 3) << 1, seconds)

    def long_line(self, kind, units, filler=ord("x")):
        return self.event(LONG_LINE, kind, units, filler)

    def browse(self, peer=PEER_C):
        return self.event(BROWSE, 0, peer)


def seeds():
    s = {}
    s["register-nick-first"] = (
        Session().connect(0).passes(1).send(0, "NICK ann\r\nUSER uann 0 * :Ann A\r\n").passes(2)
        .send(0, "JOIN #chat\r\n").passes(2).send(0, "PRIVMSG #chat :hi\r\nQUIT :bye\r\n").passes(3))
    s["register-user-first"] = (
        Session().connect(0).send(0, "USER uann 0 * :Ann A\r\n").passes(1).send(0, "NICK ann\r\n")
        .passes(2).send(0, "WHOIS ann\r\nINFO\r\nMOTD\r\nLIST\r\n").passes(3))
    s["unregistered"] = (
        Session().connect(0).send(0, "JOIN #chat\r\nPING :tok\r\nPONG x\r\nNICK\r\nUSER\r\n")
        .send(0, "NICK !!!\r\nQUIT\r\n").passes(3).reset(0).passes(2))
    s["channel-life"] = (
        Session().register(0, 0).register(1, 1).passes(2)
        .send(0, "JOIN #chat\r\n").passes(1).send(1, "JOIN #Chat\r\n").passes(2)
        .send(0, "PRIVMSG #chat :hello all\r\nNOTICE Bob :psst\r\nTOPIC #chat :the topic\r\n")
        .passes(2).send(1, "TOPIC #chat\r\nNAMES #chat\r\nPRIVMSG ann :hi\r\n").passes(2)
        .send(0, "MODE #chat +v Bob\r\nMODE #chat +o Bob\r\nMODE #chat -o Bob\r\nMODE #chat +t\r\n")
        .passes(2).send(0, "MODE #chat\r\nMODE ann\r\nKICK #chat Bob :out\r\n").passes(2)
        .send(1, "JOIN #chat\r\nPART #chat\r\nJOIN #a,#b\r\n").passes(2)
        .send(0, "PART #chat\r\nQUIT :done\r\n").passes(3))
    s["bans"] = (
        Session().register(0, 0).register(1, 1).passes(2).send(0, "JOIN #chat\r\n").passes(1)
        .send(0, "MODE #chat +b *!*@10.0.0.1\r\nMODE #chat +b\r\n").passes(1)
        .send(1, "JOIN #chat\r\n").passes(1).send(0, "MODE #chat -b *!*@10.0.0.1\r\n")
        .passes(1).send(1, "JOIN #chat\r\n").passes(2))
    s["operators"] = (
        Session().register(0, 0).register(1, 1).passes(2).send(0, "JOIN #chat\r\n").passes(1)
        .send(1, "JOIN #chat\r\nOPER bob wrong\r\nOPER bob hunter2\r\n").passes(3)
        .send(0, "MODE #chat -o Bob\r\n").passes(2).send(0, "OPER Alice secret\r\nOPER alice\r\n")
        .send(0, "OPER\r\n").passes(2))
    s["nicks"] = (
        Session().register(0, 0).register(1, 0).passes(2).send(1, "NICK ANN\r\nNICK carl\r\n")
        .send(1, "USER ucarl 0 * :C\r\n").passes(2).send(0, "JOIN #chat\r\nNICK dee\r\nNICK Dee\r\n")
        .send(0, "NICK :\r\nNICK c|d^x\r\n").passes(2))
    s["flood-registered"] = (
        Session().register(0, 0).passes(2).send(0, "JOIN #chat\r\n").passes(1)
        .long_line(3, 200).passes(3))
    s["flood-unregistered"] = Session().connect(0).passes(1).long_line(3, 255).passes(3)
    s["noflood"] = (
        Session(SETUP_NOFLOOD).register(0, 0).passes(2).long_line(3, 255).passes(2)
        .long_line(3, 255).passes(2).send(0, "\r\n").passes(2))
    s["line-ends"] = (
        Session().connect(0).send(0, "NICK ann\nUSER uann 0 * :A\n\r").passes(2)
        .send(0, "JOIN #chat\r").passes(1).send(0, "\nPRIVMSG #chat :a\r\n\r\n").passes(1)
        .send(0, "PRIV").passes(1).send(0, "MSG ann :split\r").passes(1).send(0, "\n   \r\n")
        .send(0, b"PRIVMSG ann :nul\x00byte \xff\r\n").passes(2))
    s["ping-timeout"] = (
        Session(SETUP_PING_TIMEOUT).register(0, 0).register(1, 1).passes(2)
        .send(0, "JOIN #chat\r\n").send(1, "JOIN #chat\r\n").passes(2).clock(120).passes(2)
        .send(1, "PONG :srv\r\n").passes(1).clock(120).passes(3))
    s["status-page"] = (
        Session(SETUP_WEB_PORT).connect(0)
        .send(0, "NICK ann\r\nUSER <script>&\"' 0 * :<b>x</b>\r\n").passes(2).browse().passes(3))
    s["many-clients"] = Session(SETUP_EMPTY_MOTD)
    for who in range(16):
        s["many-clients"].register(who, who % 8).send(who, "JOIN #c%d\r\n" % who)
    s["many-clients"].passes(3).connect(0, PEER_B).passes(2).send(0, "JOIN #x\r\nLIST\r\n")
    s["many-clients"].passes(2)
    s["quit-then-more"] = (
        Session().register(0, 0).register(1, 1).passes(2).send(0, "JOIN #chat\r\n")
        .send(1, "JOIN #chat\r\n").passes(2).send(0, "QUIT :gone\r\nJOIN #chat\r\nNICK zed\r\n")
        .passes(3).close(1).passes(2))
    s["long-topic"] = (
        Session().register(0, 0).passes(2).send(0, "JOIN #chat\r\n").passes(1)
        .long_line(0, 40).passes(2).long_line(1, 200).long_line(2, 3).passes(2))
    s["drops"] = (
        Session().connect(0, PEER_NONE).register(1, 2).passes(2).send(1, "JOIN #chat\r\n")
        .passes(1).reset(1).close(0).passes(3).connect(2, PEER_B).register(2, 3).passes(2))
    # Halves round to the even second, and a smaller fraction of the same second must not
    # turn the clock back.
    s["clock-fractions"] = (
        Session().register(0, 0).passes(1).clock_fraction(1, 2).send(0, "PRIVMSG ann :a\r\n")
        .passes(1).clock_fraction(0, 3).send(0, "WHOIS ann\r\n").passes(1).clock_fraction(0, 1)
        .send(0, "WHOIS ann\r\n").passes(1).clock_fraction(1, 0).send(0, "INFO\r\n").passes(2))
    s["outsider"] = (
        Session().register(0, 0).register(1, 1).passes(2).send(0, "JOIN #chat\r\n").passes(1)
        .send(1, "PRIVMSG #chat :from outside\r\nNOTICE #nowhere :x\r\nPRIVMSG nobody :x\r\n")
        .passes(1).send(0, "MODE #chat +m\r\n").passes(1).send(1, "JOIN #chat\r\n").passes(1)
        .send(1, "PRIVMSG #chat :muted\r\nKICK #chat ann\r\nMODE #chat +b x\r\n").passes(1)
        .send(0, "MODE #chat +v Bob\r\nKICK #chat nobody\r\nKICK #nowhere Bob\r\n").passes(1)
        .send(1, "PRIVMSG #chat :voiced\r\nPART #nowhere\r\nTOPIC #chat :mine\r\n").passes(2))
    s["channel-limit"] = (
        Session(SETUP_EMPTY_MOTD).register(0, 0).register(1, 1).passes(2)
        .send(0, "JOIN #a,#b,#c,#d,#e,#f,#g,#h\r\nJOIN #i,#j,#k,#l,#m,#n,#o,#p\r\n").passes(1)
        .send(1, "JOIN #q\r\nLIST\r\n").passes(1).send(0, "PART #p\r\n").passes(1)
        .send(1, "JOIN #q\r\n").passes(1).send(0, "QUIT\r\n").passes(2)
        .send(1, "JOIN #r\r\nLIST\r\n").passes(2))
    full = Session().register(0, 0).passes(2).send(0, "JOIN #chat\r\n").passes(1)
    for n in range(17):
        full.send(0, "MODE #chat +b m%d!*@*\r\n" % n)
    s["banlist-full"] = (
        full.passes(1).send(0, "MODE #chat +b\r\nMODE #chat -b m3!*@*\r\nMODE #chat +b\r\n")
        .passes(2))
    return s


CONFIG_SEEDS = {
    "ini-empty": b"\x00",
    "ini-defaults": b"\x00port\r\n6667\r\ntcpdrv\r\n97\r\ndomain\r\nirc.example.org\r\n"
                    b"network\r\nExampleNet\r\nwebport\r\n8080\r\n",
    "ini-comma-form": b"\x00port,7000\r\ndomain, irc.example.org\r\nNETWORK,Net Work\r\n"
                      b"tcpdrv,96\r\npinginterval,120\r\npingtimeout,60\r\n",
    "ini-odd": b"\x00port = 7000\r\nfoo, port\r\n8000\r\n\"quoted, key\",webport\n80\r\n"
               b"PORT,99999\r\nwebport,-1\r\ntcpdrv,zz\r\nport,6667x\r\ndomain",
    "ini-line-ends": b"\x00port\n\r7001\r\ndomain\rsrv\n\rnetwork\r\n\r\n  ,,port\r\n 6668 \r\n",
    "opers-two": b"\x01alice,secret,o\r\nbob,hunter2,a\r\n",
    "opers-blank-lines": b"\x01\r\n\r\nalice,secret,o\r\n\r\n,,\r\nbob,,a\r\n",
    "opers-quoted": b"\x01\"al,ice\",\"pa\r\nss\" , oa\r\n\"x\"y,z\r\n",
    "opers-twenty": b"\x01" + b"".join(b"op%d,pw%d,o\r\n" % (i, i) for i in range(20)),
    "opers-hash": b"\x01root,$6$salt$abcdefghijklmnopqrstuv,ao\r\n",
}


def write(out_dir, files):
    os.makedirs(out_dir, exist_ok=True)
    for name, data in sorted(files.items()):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)


def main():
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    if len(sys.argv) > 1:
        corpus = sys.argv[1]
    write(os.path.join(corpus, "config"), CONFIG_SEEDS)
    write(os.path.join(corpus, "server"),
          {name: bytes(session.out) for name, session in seeds().items()})


if __name__ == "__main__":
    main()
