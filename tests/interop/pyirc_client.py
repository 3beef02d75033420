"""A small IRC client on Debian's python3-irc library, driven by the interop tests: it connects
to the host and port given on the command line, reads commands as JSON lines on stdin (join,
say, action, notice, topic, mode, nick, quit, raw) and writes every event the library reports as one
JSON line on stdout. The tests judge what the library made of the server's lines (its event
types, the parsed source, target and arguments), not the raw wire.

Usage: pyirc_client.py HOST PORT NICK USERNAME REALNAME
"""

import json
import os
import select
import sys

import irc.client


def emit(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def main():
    host, port, nick, username, realname = sys.argv[1:6]
    # Debian's python3-irc names the event loop IRC; later releases call it Reactor.
    reactor = getattr(irc.client, "Reactor", None) or irc.client.IRC
    reactor = reactor()

    def on_any(connection, event):
        if event.type == "all_raw_messages":
            return
        # Some events (action) carry the prefix as a plain string: make it a mask for all.
        source = irc.client.NickMask(str(event.source)) if event.source else None
        emit(
            type=event.type,
            source=str(source) if source else "",
            nick=source.nick if source and "!" in source else "",
            user=source.user if source and "!" in source else "",
            host=source.host if source and "!" in source else "",
            target=event.target or "",
            arguments=[str(a) for a in event.arguments],
        )

    reactor.add_global_handler("all_events", on_any, -10)
    try:
        conn = reactor.server().connect(host, int(port), nick, username=username,
                                        ircname=realname)
    except irc.client.ServerConnectionError as e:
        emit(type="connect_failed", arguments=[str(e)])
        return 2

    # The library answers the server's PINGs itself; stdin carries the test's commands.
    stdin_fd = sys.stdin.fileno()
    buffered = b""
    for _ in range(100000):  # about 10 000 s at 0.1 s per round: far beyond any test's timeout
        reactor.process_once(0.05)
        readable, _, _ = select.select([stdin_fd], [], [], 0.05)
        if not readable:
            continue
        chunk = os.read(stdin_fd, 4096)
        if not chunk:
            conn.disconnect("stdin closed")
            return 0
        buffered += chunk
        *lines, buffered = buffered.split(b"\n")
        for line in lines:
            command = json.loads(line)
            verb = command["cmd"]
            if verb == "join":
                conn.join(command["channel"])
            elif verb == "say":
                conn.privmsg(command["target"], command["text"])
            elif verb == "action":
                conn.action(command["target"], command["text"])
            elif verb == "notice":
                conn.notice(command["target"], command["text"])
            elif verb == "topic":
                conn.topic(command["channel"], command["text"])
            elif verb == "mode":
                conn.mode(command["target"], command["modes"])
            elif verb == "nick":
                conn.nick(command["nick"])
            elif verb == "raw":
                conn.send_raw(command["line"])
            elif verb == "quit":
                conn.quit(command.get("text", ""))
            emit(type="done", arguments=[verb])
        if not conn.is_connected():
            emit(type="closed", arguments=[])
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
