// A small IRC client on npm's irc-framework, driven by the interop tests: it connects to the host
// and port given on the command line, reads commands as JSON lines on stdin (join, say, notice,
// topic, mode, nick, quit, raw, whoami) and writes the library's events as JSON lines on stdout. The
// tests judge what the library made of the server's lines (its parsed events and its own view of
// channels and users), not the raw wire. It never reconnects: one connection per run.
//
// Usage: node node_client.js HOST PORT NICK USERNAME GECOS
'use strict';

const path = require('path');
const readline = require('readline');
const IRC = require(path.join(__dirname, 'node_modules', 'irc-framework'));

const [host, port, nick, username, gecos] = process.argv.slice(2);

function emit(type, fields) {
  process.stdout.write(JSON.stringify(Object.assign({type: type}, fields)) + '\n');
}

const client = new IRC.Client();
const events = [
  'registered', 'join', 'part', 'quit', 'nick', 'topic', 'topicsetby', 'mode', 'userlist',
  'privmsg', 'notice', 'irc error', 'unknown command', 'motd', 'server options', 'close',
  'socket close', 'pong', 'kick',
];
for (const name of events) {
  client.on(name, (event) => {
    const copy = {};
    for (const [key, value] of Object.entries(event || {})) {
      if (key !== 'tags' && key !== 'batch' && typeof value !== 'function') copy[key] = value;
    }
    if (name === 'unknown command') copy.command = event && event.command;
    emit(name, copy);
  });
}

client.connect({
  host: host,
  port: Number(port),
  nick: nick,
  username: username,
  gecos: gecos,
  auto_reconnect: false,
  enable_chghost: false,
  enable_echomessage: false,
});

const input = readline.createInterface({input: process.stdin});
input.on('line', (line) => {
  const command = JSON.parse(line);
  switch (command.cmd) {
    case 'join': client.join(command.channel); break;
    case 'say': client.say(command.target, command.text); break;
    case 'notice': client.notice(command.target, command.text); break;
    case 'topic': client.setTopic(command.channel, command.text); break;
    case 'mode': client.raw('MODE ' + command.target + ' ' + command.modes); break;
    case 'nick': client.changeNick(command.nick); break;
    case 'raw': client.raw(command.line); break;
    case 'quit': client.quit(command.text || ''); break;
    // The library's own idea of who it is, which it keeps from the server's NICK lines.
    case 'whoami': emit('whoami', {nick: client.user.nick}); break;
  }
  emit('done', {arguments: [command.cmd]});
});
input.on('close', () => {
  if (client.connected) client.quit('stdin closed');
  setTimeout(() => process.exit(0), 500);
});
client.on('close', () => setTimeout(() => process.exit(0), 200));
