"""One soak client's own view of its channels, built only from the lines it received: the
JOIN echo and the NAMES reply that follows it, then every JOIN, PART, KICK, QUIT, NICK and
member MODE line. It owns no socket and knows nothing of the reference model, so the final
check can hold it against what NAMES reports. A line that cannot be applied (a JOIN for a
nick already present, a PART of someone the client never saw, a NICK from a client it shares
no channel with) is a protocol fault and is returned as an error text.
"""


def _lower(text):
    return text.translate(str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                        "abcdefghijklmnopqrstuvwxyz"))


def parse(line):
    """Splits an IRC line into (prefix, command, params); the trailing part is one param."""
    prefix = ""
    rest = line
    if line.startswith(":"):
        sp = line.find(" ")
        if sp < 0:
            return line[1:], "", []
        prefix, rest = line[1:sp], line[sp + 1:]
    trailing = None
    at = rest.find(" :")
    if at >= 0:
        trailing, rest = rest[at + 2:], rest[:at]
    parts = rest.split(" ")
    params = parts[1:]
    if trailing is not None:
        params.append(trailing)
    return prefix, parts[0], params


class Member:
    __slots__ = ("nick", "o", "v")

    def __init__(self, nick, o, v):
        self.nick = nick
        self.o = o
        self.v = v  # True, False, or None when an "@" mark left it unknown

    def mark(self):
        """The NAMES mark this member should carry ("@" over "+"), or None when it cannot be
        known."""
        if self.o:
            return "@"
        if self.v is None:
            return None
        return "+" if self.v else ""


class View:
    def __init__(self, domain, nick):
        self.domain = domain
        self.nick = nick
        self.channels = {}  # lower-case channel name -> {lower-case nick: Member}
        self.names = {}  # lower-case channel name -> the stored name, from NAMES
        self.filling = set()  # channels whose join-time NAMES reply is still arriving

    def is_me(self, nick):
        return _lower(nick) == _lower(self.nick)

    def feed(self, line):
        """Applies one received line; returns a list of error texts (empty when it fits)."""
        prefix, command, params = parse(line)
        nick = prefix.split("!", 1)[0]
        from_server = prefix == self.domain
        try:
            if command == "353" and from_server and len(params) >= 4:
                return self._names(params[2], params[3])
            if command == "366" and from_server and len(params) >= 2:
                self.filling.discard(_lower(params[1]))
                return []
            if command == "JOIN" and not from_server:
                return self._join(nick, params[0])
            if command == "PART" and not from_server:
                return self._leave(nick, params[0], "PART")
            if command == "KICK" and not from_server:
                return self._leave(params[1], params[0], "KICK")
            if command == "QUIT" and not from_server:
                return self._quit(nick)
            if command == "NICK" and not from_server:
                return self._nick(nick, params[0])
            if command == "MODE" and params and params[0].startswith("#"):
                return self._mode(params)
        except IndexError:
            return ["line too short for its command: %r" % line]
        return []

    def _names(self, channel, text):
        key = _lower(channel)
        if key not in self.filling:
            return []  # a NAMES query: the checker reads it, the view does not
        members = self.channels[key]
        self.names[key] = channel
        for item in text.split(" "):
            if not item:
                continue
            if item[0] == "@":
                member = Member(item[1:], True, None)
            elif item[0] == "+":
                member = Member(item[1:], False, True)
            else:
                member = Member(item, False, False)
            if _lower(member.nick) in members and not self.is_me(member.nick):
                return ["NAMES of %s lists %s twice" % (channel, member.nick)]
            members[_lower(member.nick)] = member
        return []

    def _join(self, nick, channel):
        key = _lower(channel)
        if self.is_me(nick):
            if key in self.channels:
                return ["JOIN echo for %s, which I am already in" % channel]
            self.channels[key] = {}
            self.filling.add(key)
            return []
        members = self.channels.get(key)
        if members is None:
            return ["JOIN of %s to %s, which I am not in" % (nick, channel)]
        if _lower(nick) in members:
            return ["JOIN of %s to %s, already a member" % (nick, channel)]
        members[_lower(nick)] = Member(nick, False, False)
        return []

    def _leave(self, nick, channel, how):
        key = _lower(channel)
        members = self.channels.get(key)
        if members is None:
            return ["%s of %s from %s, which I am not in" % (how, nick, channel)]
        if self.is_me(nick):
            del self.channels[key]
            self.filling.discard(key)
            return []
        if members.pop(_lower(nick), None) is None:
            return ["%s of %s from %s, who is not a member" % (how, nick, channel)]
        return []

    def _quit(self, nick):
        found = False
        for members in self.channels.values():
            if members.pop(_lower(nick), None) is not None:
                found = True
        return [] if found else ["QUIT of %s, who shares no channel with me" % nick]

    def _nick(self, old, new):
        if self.is_me(old):
            self.nick = new
        found = False
        for members in self.channels.values():
            member = members.pop(_lower(old), None)
            if member is not None:
                found = True
                member.nick = new
                members[_lower(new)] = member
        if not found and not self.is_me(new):
            return ["NICK of %s, who shares no channel with me" % old]
        return []

    def _mode(self, params):
        channel = params[0]
        members = self.channels.get(_lower(channel))
        if members is None:
            return ["MODE for %s, which I am not in" % channel]
        if len(params) < 3 or len(params[1]) != 2 or params[1][1] not in "ov":
            return []  # flags and bans do not change the member list
        member = members.get(_lower(params[2]))
        if member is None:
            return ["MODE %s for %s on %s, who is not a member" % (params[1], params[2], channel)]
        on = params[1][0] == "+"
        if params[1][1] == "o":
            member.o = on
        else:
            member.v = on
        return []
