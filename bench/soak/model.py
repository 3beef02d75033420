"""The soak run's reference model of the server: the client and channel tables and every
command a registered client can send, worked out from the documented rules (docs/COMMANDS.md
and the reply texts) in plain Python. `Model.apply` takes one line from one slot and returns
every line the server must queue for it, each with its recipient and in queue order, so the
driver can check the sender's replies line by line and every other client's relayed lines as
a multiset. It owns no sockets and no timing: the few figures that depend on the clock
(idle seconds, topic and ban times, uptime) are given as patterns. Its state is exact only while the
driver never lets two clients' commands that touch the same channel or nick race in one
round; the footprints in soak.py keep that promise.
"""

import json
import re

# Every fixed text, numeric error and bound the model uses comes from soak_texts.json, which the
# build writes beside the mossgate binary from the server's own headers (bench/soak/
# soak_texts.cpp), so the model cannot drift from them. `load` fills these before any use.
T = {}  # NAME -> fixed text or reply numeric ("001")
NUMERICS = {}  # error code -> (text, whether the line names its subject before the text)
NICK_CHARS = CHAN_CHARS = frozenset()
CLIENT_MAX = CHANNEL_MAX = BAN_MAX = TOPIC_MAX = FLOOD_LIMIT = NICK_MAX = 0
CHANNEL_NAME_MAX = BAN_MASK_MAX = TARGET_MAX = MODE_LETTERS_MAX = 0


def load(path):
    """Reads the server's texts and bounds from the JSON file at `path`."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    T.clear()
    T.update(data["texts"])
    NUMERICS.clear()
    NUMERICS.update({row["code"]: (row["text"], row["names_subject"])
                     for row in data["numerics"].values()})
    module = globals()
    module["NICK_CHARS"] = frozenset(data["nick_charset"])
    module["CHAN_CHARS"] = frozenset(data["channel_charset"])
    for name, value in data["bounds"].items():
        module[name] = value

_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
_UPPER = str.maketrans("abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ")


def lower(text):
    """ASCII-only lower case, as the server folds nicks and channel names."""
    return text.translate(_LOWER)


def upper(text):
    return text.translate(_UPPER)


def trim(text):
    return text.strip(" ")


def remove_first(text, char):
    at = text.find(char)
    return text if at < 0 else text[:at] + text[at + 1:]


def sanitize_channel(text):
    if not text or text[0] != "#":
        return ""
    return ("#" + "".join(c for c in text[1:] if c in CHAN_CHARS))[:CHANNEL_NAME_MAX]


def sanitize_nick(text):
    return "".join(c for c in text if c in NICK_CHARS)


def without_colon(word):
    """A word with the ":" that marks it as the last parameter dropped."""
    return word[1:] if word.startswith(":") else word


def reply_word(word):
    """The subject of a numeric as the server writes it: "*" for one that cannot stand as a
    parameter."""
    return "*" if not word or word[0] == ":" or " " in word else word


def mask_matches(mask, prefix):
    """A ban mask against a nick!user@host: "*" and "?" wildcards, letters without case."""
    regex = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in lower(mask))
    return re.fullmatch(regex, lower(prefix), re.DOTALL) is not None


def full_mask(mask):
    """A ban mask in the full form the server stores: "nick" is "nick!*@*", "user@host" is
    "*!user@host", "nick!user" is "nick!user@*"; the client's part is cut to fit the bound."""
    before = after = ""
    if "!" not in mask and "@" not in mask:
        after = "!*@*"
    elif "!" not in mask:
        before = "*!"
    elif "@" not in mask:
        after = "@*"
    return before + mask[:BAN_MASK_MAX - len(before) - len(after)] + after


def blank_number(value):
    return str(value) if value < 0 else " " + str(value)


class Pattern:
    """An expected line whose clock-dependent figures are only known in shape."""

    def __init__(self, regex):
        self.regex = re.compile(regex)
        self.text = regex

    def matches(self, line):
        return self.regex.fullmatch(line) is not None

    def __repr__(self):
        return "/" + self.text + "/"


def line_matches(expected, line):
    if isinstance(expected, Pattern):
        return expected.matches(line)
    return expected == line


class Client:
    def __init__(self, slot, host):
        self.slot = slot
        self.nick = ""
        self.user = ""
        self.host = host
        self.realname = ""
        self.umodes = ""
        self.signon = None  # the 317 signon figure, learnt from the first WHOIS that shows it

    def prefix(self):
        return self.nick + "!" + self.user + "@" + self.host


class Channel:
    def __init__(self):
        self.clear()

    def clear(self):
        self.name = ""
        self.topic = ""
        self.modes = ""
        self.members = []  # slots in order of joining
        self.bans = [""] * (BAN_MAX + 1)  # entry 0 unused
        self.ban_setters = [""] * (BAN_MAX + 1)  # nick!user@host of who set each entry


class Model:
    def __init__(self, domain, network, motd_lines, opers):
        self.domain = domain
        self.network = network
        self.motd_lines = motd_lines  # list of texts, one per 372 line; [] for no MOTD
        self.opers = opers  # 16 (name, password, umodes) rows; unfilled rows are ("", "", "")
        self.version = None
        self.start_date = None
        self.start_time = None
        self.clients = {}  # slot -> Client, for every connected slot
        self.channels = [Channel() for _ in range(CHANNEL_MAX + 1)]
        self.topic_setter = [""] * (CHANNEL_MAX + 1)
        self.member_modes = {}  # (slot, channel) -> letters
        self.out = []

    # ---- tables ------------------------------------------------------------------------

    def mm(self, slot, ch):
        return self.member_modes.get((slot, ch), "")

    def set_mm(self, slot, ch, letters):
        if letters:
            self.member_modes[(slot, ch)] = letters
        else:
            self.member_modes.pop((slot, ch), None)

    def find_channel(self, name):
        if not name:
            return 0
        key = lower(name[:CHANNEL_NAME_MAX])
        for ch in range(1, CHANNEL_MAX + 1):
            stored = self.channels[ch].name
            if stored and lower(stored) == key:
                return ch
        return 0

    def count_channels(self):
        return sum(1 for ch in range(1, CHANNEL_MAX + 1) if self.channels[ch].name)

    def new_channel(self, name):
        for ch in range(1, CHANNEL_MAX + 1):
            if not self.channels[ch].name:
                self.channels[ch].name = name
                self.channels[ch].modes = "n"
                return ch
        return 0

    def clear_channel(self, ch):
        self.channels[ch].clear()

    def find_client(self, nick):
        if not nick:
            return 0
        key = lower(nick)
        for slot in range(1, CLIENT_MAX + 1):
            c = self.clients.get(slot)
            if c is not None and lower(c.nick) == key:
                return slot
        return 0

    def privileged(self, slot):
        m = self.clients[slot].umodes
        return "a" in m or "o" in m

    def channels_of(self, slot):
        return [ch for ch in range(1, CHANNEL_MAX + 1) if slot in self.channels[ch].members]

    def in_use(self):
        return [ch for ch in range(1, CHANNEL_MAX + 1) if self.channels[ch].name]

    # ---- output ------------------------------------------------------------------------

    def send(self, slot, line):
        self.out.append((slot, line))

    def numeric(self, slot, code, param, subject=None):
        """A numeric error: the subject (the param where it can stand as one) before the text
        for the errors that name one, then the text and the param in parentheses."""
        text, names_subject = NUMERICS.get(code, ("", True))
        line = ":%s %d %s" % (self.domain, code, self.clients[slot].nick or "*")
        if names_subject:
            line += " " + (reply_word(param) if subject is None else subject)
        self.send(slot, line + " :%s (%s)" % (text, param))

    def to_channel(self, ch, except_slot, include_all, line):
        for member in list(self.channels[ch].members):
            if member != except_slot or include_all:
                self.send(member, line)

    def reply(self, slot, code):
        return ":%s %s %s" % (self.domain, code, self.clients[slot].nick)

    # ---- connection and registration ---------------------------------------------------

    def connect(self, slot, host):
        """A client arrives in a free slot: the five greeting notices."""
        assert slot not in self.clients
        self.clients[slot] = Client(slot, host)
        self.out = []
        auth = ":" + self.domain + T["TXT_AUTH"]
        self.send(slot, auth + T["TXT_AUTH_WELCOME"] + self.domain + T["TXT_AUTH_HANDLE"] +
                  blank_number(slot) + T["TXT_AUTH_OF_SLOTS"])
        for name in ("TXT_AUTH_LOOKUP", "TXT_AUTH_NO_HOSTNAME", "TXT_AUTH_NO_IDENT",
                     "TXT_AUTH_REGISTER"):
            self.send(slot, auth + T[name])
        return self.out

    def register(self, slot, nick, user, realname):
        """NICK and USER of a fresh client whose nick is free: the welcome burst and MOTD."""
        c = self.clients[slot]
        assert sanitize_nick(nick) == nick and not self.find_client(nick)
        c.nick, c.user, c.realname = nick, user, realname
        self.out = []
        r = lambda code: self.reply(slot, T[code])  # noqa: E731
        self.send(slot, r("RPL_WELCOME") + T["TXT_WELCOME"] + self.domain + " " + c.prefix())
        if self.version is None:
            self.send(slot, Pattern(re.escape(r("RPL_YOURHOST") + T["TXT_YOUR_HOST"] + self.domain +
                                              T["TXT_RUNNING"]) +
                                    "(.+)" + re.escape(T["TXT_OPERATING_SYSTEM"])))
            self.send(slot, Pattern(re.escape(r("RPL_CREATED") + T["TXT_ONLINE_SINCE"]) +
                                    r"\d\d-\d\d-\d\d\d\d" + re.escape(T["TXT_ONLINE_AT"]) +
                                    r"\d\d:\d\d:\d\d"))
        else:
            self.send(slot, r("RPL_YOURHOST") + T["TXT_YOUR_HOST"] + self.domain +
                      T["TXT_RUNNING"] + self.version + T["TXT_OPERATING_SYSTEM"])
            self.send(slot, r("RPL_CREATED") + T["TXT_ONLINE_SINCE"] + self.start_date +
                      T["TXT_ONLINE_AT"] + self.start_time)
        self.send(slot, r("RPL_MYINFO") + " " + self.network + T["TXT_MYINFO_SERVER"])
        self.send(slot, r("RPL_ISUPPORT") + T["TXT_ISUPPORT_MAXCHANNEL"] + str(CHANNEL_MAX) +
                  T["TXT_ISUPPORT_NICKLEN"] + str(NICK_MAX) + T["TXT_ISUPPORT_CHANNELLEN"] +
                  str(CHANNEL_NAME_MAX) + T["TXT_ISUPPORT_TOPICLEN"] + str(TOPIC_MAX) +
                  T["TXT_SUPPORTED"])
        self.send(slot, r("RPL_ISUPPORT") + T["TXT_ISUPPORT_MODES"] + self.network +
                  T["TXT_ISUPPORT_CASEMAPPING"] + T["TXT_SUPPORTED"])
        self.motd(slot)
        return self.out

    def learn_burst(self, lines):
        """Takes the version and start stamp from the first client's 002 and 003 lines."""
        for line in lines:
            m = re.search(" " + T["RPL_YOURHOST"] + r" \S+" + re.escape(T["TXT_YOUR_HOST"]) + ".*" +
                          re.escape(T["TXT_RUNNING"]) + "(.+)" +
                          re.escape(T["TXT_OPERATING_SYSTEM"]), line)
            if m:
                self.version = m.group(1)
            m = re.search(" " + T["RPL_CREATED"] + r" \S+" + re.escape(T["TXT_ONLINE_SINCE"]) +
                          r"(\S+)" + re.escape(T["TXT_ONLINE_AT"]) + r"(\S+)$", line)
            if m:
                self.start_date, self.start_time = m.group(1), m.group(2)

    def quit(self, slot, message):
        """QuitClient of a departing client; the slot stays until `reset`."""
        c = self.clients[slot]
        told = {slot}
        line = ":" + c.prefix() + " QUIT :" + message
        for ch in range(1, CHANNEL_MAX + 1):
            members = self.channels[ch].members
            if slot not in members:
                continue
            members.remove(slot)
            for member in members:
                if member not in told:
                    told.add(member)
                    self.send(member, line)

    def reset(self, slot):
        """ClearSlot: the connection is gone and the slot listens again."""
        for ch in range(1, CHANNEL_MAX + 1):
            self.member_modes.pop((slot, ch), None)
        del self.clients[slot]

    # ---- the dispatcher ----------------------------------------------------------------

    def apply(self, slot, line):
        """One line of a registered client; returns [(recipient slot, expected line)]."""
        self.out = []
        sp = line.find(" ")
        word, params = (line, "") if sp < 0 else (line[:sp], line[sp + 1:])
        word = upper(word)
        handler = {
            "PONG": lambda s, p: None,
            "PING": self.ping,
            "OPER": self.oper,
            "INFO": self.info,
            "NICK": self.nick,
            "USER": lambda s, p: self.numeric(s, 462, ""),
            "JOIN": self.join,
            "PART": self.part,
            "PRIVMSG": lambda s, p: self.message(s, "PRIVMSG", p),
            "NOTICE": lambda s, p: self.message(s, "NOTICE", p),
            "TOPIC": self.topic,
            "MOTD": lambda s, p: self.motd(s),
            "LIST": self.list,
            "KICK": self.kick,
            "WHOIS": self.whois,
            "NAMES": self.names,
            "QUIT": lambda s, p: self.quit(s, p),
            "MODE": self.mode,
        }.get(word)
        if handler is None:
            self.numeric(slot, 421, word)
        else:
            handler(slot, params)
        return self.out

    def ping(self, slot, params):
        if params.startswith(":"):
            params = params[1:]
        self.send(slot, ":%s PONG %s :%s" % (self.domain, self.domain, params))

    # ---- NICK and OPER -----------------------------------------------------------------

    def nick(self, slot, params):
        new = sanitize_nick(params)[:NICK_MAX]
        if not params:
            self.numeric(slot, 431, "")
            return
        if not new:
            self.numeric(slot, 432, without_colon(params))
            return
        c = self.clients[slot]
        if self.find_client(new) and lower(new) != lower(c.nick):
            self.numeric(slot, 433, new)
            return
        if new == c.nick:
            return
        line = ":" + c.prefix() + " NICK :" + new
        self.send(slot, line)
        told = {slot}
        for ch in range(1, CHANNEL_MAX + 1):
            members = self.channels[ch].members
            if slot not in members:
                continue
            for member in members:
                if member not in told:
                    told.add(member)
                    self.send(member, line)
        c.nick = new

    def oper(self, slot, params):
        sp = params.find(" ")
        if sp < 0:
            self.numeric(slot, 461, "OPER")
            return
        name, password = trim(params[:sp]), trim(params[sp + 1:])
        c = self.clients[slot]
        matched = False
        for row_name, row_password, row_modes in self.opers:
            if lower(row_name) != lower(name) or row_password != password:
                continue
            matched = True
            if c.umodes:
                self.send(slot, ":%s MODE %s -%s" % (self.domain, c.nick, c.umodes))
            c.umodes = row_modes
            self.send(slot, ":%s MODE %s +%s" % (self.domain, c.nick, c.umodes))
        if not matched:
            self.numeric(slot, 464, "")

    # ---- queries -----------------------------------------------------------------------

    def info(self, slot, params):
        r = lambda code: self.reply(slot, T[code])  # noqa: E731
        self.send(slot, r("RPL_INFO") + T["TXT_INFO_VERSION"] + self.version)
        figure = r" \d+"
        self.send(slot, Pattern(re.escape(r("RPL_INFO") + T["TXT_INFO_UPTIME"]) + figure +
                                re.escape(T["TXT_INFO_DAYS"]) + figure +
                                re.escape(T["TXT_INFO_HOURS"]) + figure +
                                re.escape(T["TXT_INFO_MINUTES"]) + figure +
                                re.escape(T["TXT_INFO_SECONDS"])))
        self.send(slot, r("RPL_ENDOFINFO") + T["TXT_END_OF_INFO"])

    def motd(self, slot):
        r = lambda code: self.reply(slot, T[code])  # noqa: E731
        if not self.motd_lines:
            self.send(slot, r("ERR_NOMOTD") + T["TXT_NO_MOTD"])
        else:
            self.send(slot, r("RPL_MOTDSTART") + T["TXT_MOTD_DASH"] + self.domain +
                      T["TXT_MOTD_TITLE"])
            for text in self.motd_lines:
                self.send(slot, r("RPL_MOTD") + T["TXT_MOTD_DASH"] + text)
        self.send(slot, r("RPL_ENDOFMOTD") + T["TXT_END_OF_MOTD"])

    def sees(self, slot, ch):
        """A secret channel is seen only by its members and by privileged clients."""
        return ("s" not in self.channels[ch].modes or slot in self.channels[ch].members or
                self.privileged(slot))

    def list(self, slot, params):
        self.send(slot, self.reply(slot, T["RPL_LISTSTART"]) + T["TXT_LIST_START"])
        if not params:
            for ch in self.in_use():
                c = self.channels[ch]
                if not self.sees(slot, ch):
                    continue
                self.send(slot, self.reply(slot, T["RPL_LIST"]) + " " + c.name +
                          blank_number(len(c.members)) + " :" + c.topic)
        self.send(slot, self.reply(slot, T["RPL_LISTEND"]) + T["TXT_END_OF_LIST"])

    def whois(self, slot, params):
        words = params.strip(" ")
        if " " in words:  # "WHOIS server nick": the second word is the list
            words = words[words.index(" ") + 1:].lstrip(" ").split(" ")[0]
        words = without_colon(words)
        if not words:
            self.numeric(slot, 461, "WHOIS")
            return
        for item in comma_items(words)[:TARGET_MAX]:
            if not item:
                continue
            target = self.find_client(item)
            r = lambda code: self.reply(slot, T[code])  # noqa: E731
            if not target:  # answered too, so that the end of the WHOIS comes
                self.numeric(slot, 401, item)
                self.send(slot, r("RPL_ENDOFWHOIS") + " " + reply_word(item) +
                          T["TXT_END_OF_WHOIS"])
                continue
            t = self.clients[target]
            self.send(slot, r("RPL_WHOISUSER") + " " + t.nick + " " + t.user + " " + t.host +
                      T["TXT_WHOIS_USER_HOST"] + t.realname)
            self.send(slot, r("RPL_WHOISSERVER") + " " + t.nick + " " + self.domain + " :" +
                      self.network)
            signon = r"(?: \d+|-\d+)" if t.signon is None else re.escape(blank_number(t.signon))
            self.send(slot, Pattern(re.escape(r("RPL_WHOISIDLE") + " " + t.nick) + r" \d+" +
                                    signon + re.escape(T["TXT_WHOIS_IDLE"])))
            self.send(slot, r("RPL_ENDOFWHOIS") + " " + t.nick + T["TXT_END_OF_WHOIS"])

    def names(self, slot, params):
        if not params:
            self.numeric(slot, 461, "NAMES")
            return
        for item in comma_items(without_colon(params))[:TARGET_MAX]:
            if not item:
                continue
            ch = self.find_channel(item)
            if ch:
                self.send_names(slot, ch)
            else:  # the end of the list alone, as for an empty channel
                self.send(slot, self.reply(slot, T["RPL_ENDOFNAMES"]) + " " + reply_word(item) +
                          T["TXT_END_OF_NAMES"])

    def send_names(self, slot, ch):
        c = self.channels[ch]
        nick = self.clients[slot].nick
        kind = T["TXT_NAMES_SECRET"] if "s" in c.modes else T["TXT_NAMES_PUBLIC"]
        header = self.reply(slot, T["RPL_NAMREPLY"]) + kind + c.name + " :"
        names = []
        for member in (c.members if self.sees(slot, ch) else []):
            modes = self.mm(member, ch)
            mark = "@" if "o" in modes else ("+" if "v" in modes else "")
            names.append(mark + self.clients[member].nick)
        for i in range(0, len(names), 10):
            self.send(slot, (header + " ".join(names[i:i + 10])).rstrip(" "))
        self.send(slot, self.reply(slot, T["RPL_ENDOFNAMES"]) + " " + c.name + T["TXT_END_OF_NAMES"])

    def send_topic(self, slot, ch):
        c = self.channels[ch]
        nick = self.clients[slot].nick
        if c.topic:
            self.send(slot, self.reply(slot, T["RPL_TOPIC"]) + " " + c.name + " :" + c.topic)
            self.send(slot, Pattern(re.escape(self.reply(slot, T["RPL_TOPICWHOTIME"]) + " " +
                                              c.name + " " + self.topic_setter[ch] + " ") +
                                    r"-?\d+"))
        else:
            self.send(slot, self.reply(slot, T["RPL_NOTOPIC"]) + " " + c.name + T["TXT_NO_TOPIC"])

    def topic(self, slot, params):
        sp = params.find(" ")
        if sp < 0:
            name = without_colon(params)
            ch = self.find_channel(name)
            if ch:
                self.send_topic(slot, ch)
            else:
                self.numeric(slot, 403, name)
            return
        name = without_colon(trim(params[:sp]))
        text = remove_first(params[sp + 1:].lstrip(" "), ":")
        ch = self.find_channel(name)
        if not ch:
            self.numeric(slot, 403, name)
            return
        c = self.channels[ch]
        if "t" in c.modes and "o" not in self.mm(slot, ch):
            self.numeric(slot, 482, c.name)
            return
        c.topic = text[:TOPIC_MAX]
        self.to_channel(ch, slot, True, ":" + self.clients[slot].prefix() + " TOPIC " + c.name +
                        " :" + c.topic)
        self.topic_setter[ch] = self.clients[slot].nick

    # ---- messages ----------------------------------------------------------------------

    def message(self, slot, command, params):
        sp = params.find(" ")
        if sp < 0:
            self.numeric(slot, 461, command)
            return
        target = trim(params[:sp])
        text = remove_first(params[sp + 1:].lstrip(" "), ":")
        prefix = self.clients[slot].prefix()
        if target.startswith("#"):
            ch = self.find_channel(target)
            if not ch:
                self.numeric(slot, 401, target)
                return
            c = self.channels[ch]
            allowed = True
            if "n" in c.modes and slot not in c.members:
                allowed = False
                self.numeric(slot, 404, target)
            own = self.mm(slot, ch)
            if "m" in c.modes and "v" not in own and "o" not in own:
                allowed = False
                self.numeric(slot, 404, target)
            if allowed:
                self.to_channel(ch, slot, False, ":%s %s %s :%s" % (prefix, command, c.name, text))
            return
        receiver = self.find_client(target)
        if not receiver:
            self.numeric(slot, 401, target)
            return
        self.send(receiver, ":%s %s %s :%s" % (prefix, command, self.clients[receiver].nick, text))

    # ---- JOIN, PART, KICK --------------------------------------------------------------

    def join(self, slot, params):
        """Items past TARGET_MAX are each refused with 405 (the soak sends at most two)."""
        if not params:
            self.numeric(slot, 461, "JOIN")
            return
        for i, item in enumerate(channel_items(params, float("inf"))):
            if i < TARGET_MAX:
                self.join_channel(slot, item)
            elif item:
                self.numeric(slot, 405, item)

    def free_empty_channel(self):
        for ch in range(1, CHANNEL_MAX + 1):
            if self.channels[ch].members:
                continue
            self.clear_channel(ch)
            return True
        return False

    def join_channel(self, slot, name):
        cleaned = sanitize_channel(name)
        if not cleaned:
            self.numeric(slot, 401, name)
            return
        ch = self.find_channel(cleaned)
        created = ch == 0
        if created:
            if self.count_channels() == CHANNEL_MAX and not self.free_empty_channel():
                self.numeric(slot, 405, name)
                return
            ch = self.new_channel(cleaned)
        c = self.channels[ch]
        if slot in c.members:
            return
        me = self.clients[slot]
        if not self.privileged(slot):
            for entry in range(1, BAN_MAX + 1):
                if c.bans[entry] and mask_matches(c.bans[entry], me.prefix()):
                    self.numeric(slot, 474, c.name)
                    return
        takes_op = created or not c.members  # an empty channel is run by its next joiner
        c.members.append(slot)
        self.to_channel(ch, slot, True, ":" + me.prefix() + " JOIN " + cleaned)
        self.send_names(slot, ch)
        self.send_topic(slot, ch)
        if takes_op:
            self.set_mm(slot, ch, "o")
            self.to_channel(ch, slot, True, ":%s MODE %s +o %s" % (self.domain, c.name, me.nick))
        else:
            self.set_mm(slot, ch, "")

    def remove_from_channel(self, ch, slot):
        self.channels[ch].members.remove(slot)
        self.set_mm(slot, ch, "")
        if not self.channels[ch].members:
            self.clear_channel(ch)

    def part(self, slot, params):
        if not params:
            self.numeric(slot, 461, "PART")
            return
        for item in channel_items(params):
            if not item:
                continue
            ch = self.find_channel(item)
            if not ch or slot not in self.channels[ch].members:
                continue
            cleaned = sanitize_channel(item)
            if not cleaned:
                self.numeric(slot, 401, item)
                continue
            ch = self.find_channel(cleaned)
            if not ch or slot not in self.channels[ch].members:
                continue
            self.to_channel(ch, slot, True,
                            ":" + self.clients[slot].prefix() + " PART " + cleaned)
            self.remove_from_channel(ch, slot)

    def kick(self, slot, params):
        sp = params.find(" ")
        if not params or sp < 0:
            self.numeric(slot, 461, "KICK")
            return
        name = without_colon(trim(params[:sp]))
        reason = self.clients[slot].nick
        colon = params.find(":", sp)
        if colon >= 0:
            reason = params[colon + 1:]
            params = params[:colon]
        target_nick = trim(params[sp + 1:])
        if colon >= 0 and not target_nick:  # "KICK #a :bob": the nick after the colon
            target_nick, reason = trim(reason), self.clients[slot].nick
        ch = self.find_channel(name)
        if not ch:
            self.numeric(slot, 403, name)
            return
        c = self.channels[ch]
        if "o" not in self.mm(slot, ch):
            self.numeric(slot, 482, c.name)
            return
        target = self.find_client(target_nick)
        if not target:
            self.numeric(slot, 401, target_nick)
            return
        t = self.clients[target]
        if target not in c.members:
            about = t.nick + " " + c.name
            self.numeric(slot, 441, about, about)
            return
        self.to_channel(ch, slot, True, ":%s KICK %s %s :%s" % (self.clients[slot].prefix(),
                                                                 c.name, t.nick, reason))
        self.remove_from_channel(ch, target)

    # ---- MODE --------------------------------------------------------------------------

    def mode(self, slot, params):
        if not params:
            self.numeric(slot, 461, "MODE")
            return
        sp = params.find(" ")
        me = self.clients[slot]
        if sp < 0:
            target = without_colon(params)
            if target.startswith("#"):
                ch = self.find_channel(sanitize_channel(target))
                if not ch:
                    self.numeric(slot, 401, target)
                else:
                    c = self.channels[ch]
                    self.send(slot, self.reply(slot, T["RPL_CHANNELMODEIS"]) + " " + c.name + " +" +
                              c.modes)
            return
        target = without_colon(trim(params[:sp]))
        rest = trim(params[sp + 1:])
        mode_string = without_colon(rest)
        argument = ""
        rsp = rest.find(" ")
        if rsp >= 0:
            mode_string = without_colon(rest[:rsp].rstrip(" "))
            argument = without_colon(rest[rsp + 1:].lstrip(" "))
        if not target or target[0] != "#":
            return
        ch = self.find_channel(sanitize_channel(target))
        if not ch:
            self.numeric(slot, 401, target)
            return
        c = self.channels[ch]
        direction, letters = "+", mode_string  # without a sign the letters start as "+"
        if letters and letters[0] in "+-":
            direction, letters = letters[0], letters[1:]
        letters = letters[:MODE_LETTERS_MAX]
        has_arguments = bool(argument)
        is_op = lambda: "o" in self.mm(slot, ch)  # noqa: E731

        def change(text):
            self.to_channel(ch, slot, True, ":" + me.prefix() + " MODE " + c.name + " " + text)

        for letter in letters:
            if letter in "+-":
                direction = letter
            elif letter == "b":
                if not has_arguments:
                    if direction == "+":
                        channel = " " + c.name + " "
                        for entry in range(1, BAN_MAX + 1):
                            if c.bans[entry]:
                                self.send(slot, Pattern(re.escape(
                                    self.reply(slot, T["RPL_BANLIST"]) + channel + c.bans[entry] +
                                    " " + c.ban_setters[entry] + " ") + r"\d+"))
                        self.send(slot, self.reply(slot, T["RPL_ENDOFBANLIST"]) + channel +
                                  T["TXT_END_OF_BANS"])
                    else:
                        self.numeric(slot, 461, "MODE")
                    continue
                stripped = argument.lstrip(" ")
                wsp = stripped.find(" ")
                word, argument = (stripped, "") if wsp < 0 else (stripped[:wsp], stripped[wsp + 1:])
                if not word:
                    continue
                if not is_op() and not self.privileged(slot):
                    self.numeric(slot, 482, c.name)
                    continue
                mask = full_mask(word)
                if direction == "+":
                    for entry in range(1, BAN_MAX + 1):
                        if not c.bans[entry]:
                            c.bans[entry] = mask
                            c.ban_setters[entry] = me.prefix()
                            change("+b " + mask)
                            break
                    else:
                        self.send(slot, ":" + self.domain + " NOTICE " + me.nick +
                                  T["TXT_BANS_FULL"] + c.name + T["TXT_BANS_FULL_END"])
                else:
                    for entry in range(1, BAN_MAX + 1):
                        if c.bans[entry] and lower(c.bans[entry]) == lower(mask):
                            change("-b " + c.bans[entry])
                            c.bans[entry] = ""
                            break
            elif letter in "tmsn":
                if not is_op():
                    self.numeric(slot, 482, c.name)
                    continue
                if direction == "+":
                    if letter not in c.modes:
                        c.modes += letter
                        change("+" + letter)
                elif letter in c.modes:
                    c.modes = remove_first(c.modes, letter)
                    change("-" + letter)
            elif letter in "ov":
                if not argument:
                    self.numeric(slot, 461, "MODE")
                    continue
                if not self.find_channel(target):
                    self.numeric(slot, 403, target)
                    continue
                if not is_op() and not self.privileged(slot):
                    self.numeric(slot, 482, target)
                    continue
                rest_args, argument = argument, ""
                while rest_args:
                    asp = rest_args.find(" ")
                    nick = trim(rest_args if asp < 0 else rest_args[:asp])
                    rest_args = "" if asp < 0 else rest_args[asp + 1:]
                    member = self.find_client(nick)
                    if not member or member not in c.members:
                        continue
                    modes = self.mm(member, ch)
                    if direction == "+" and letter not in modes:
                        self.set_mm(member, ch, modes + letter)
                    elif direction == "-" and letter in modes:
                        self.set_mm(member, ch, remove_first(modes, letter))
                    else:
                        continue
                    change(direction + letter + " " + self.clients[member].nick)


def comma_items(text):
    """The items of a WHOIS or NAMES list, empty ones included, untrimmed."""
    items = []
    while text:
        comma = text.find(",")
        items.append(text if comma < 0 else text[:comma])
        text = "" if comma < 0 else text[comma + 1:]
    return items


def channel_items(params, most=None):
    """The channel names of a JOIN or PART: a leading ":" dropped, then cut at the next ":"
    and at the first blank (the key list); at most `most` of them (TARGET_MAX unless None)."""
    params = without_colon(params)
    colon = params.find(":")
    if colon >= 0:
        params = params[:colon]
    sp = params.find(" ")
    rest = params if sp < 0 else params[:sp]
    most = TARGET_MAX if most is None else most
    items = []
    while rest and len(items) < most:
        comma = rest.find(",")
        items.append(rest if comma < 0 else rest[:comma])
        rest = "" if comma < 0 else rest[comma + 1:]
    return items
