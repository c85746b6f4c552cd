#!/usr/bin/env node
// A stand-in for the Pollenroom agents tool, for the tests and `make run` (the tool itself is a
// separate program and is not shipped here). Run as `node kestrelwing-agents.js --no-open`: it
// serves a small agents page on 127.0.0.1 (routes "#/", "#/new" and "#/approvals" on one page)
// and prints its link on a line of its own.
//
// KW_FAKE_AGENTS, a comma-separated list, changes what it does:
//   handover          print the link, then "Pollenroom now runs in the background", exit 0
//   already-running   write "Pollenroom is already running" to stderr and exit 1
//   localhost         print the link with the host localhost instead of 127.0.0.1
//   trailing-blanks   print blanks after the link
//   no-link           print no link at all
//   stderr=N          write N numbered lines to stderr
//   exit=N            exit with status N once the link is printed (or at once with no-link)
//   ignore-term       ignore SIGTERM
// KW_FAKE_AGENTS_PIDFILE names a file the process writes its pid to; KW_FAKE_AGENTS_CHILD_PIDFILE
// one that it writes the pid of a child of its own to, which it starts and leaves running.
'use strict';

const http = require('http');
const fs = require('fs');

const switches = (process.env.KW_FAKE_AGENTS || '').split(',').map((s) => s.trim()).filter(Boolean);
const has = (name) => switches.includes(name);
const valueOf = (name) => {
  const found = switches.find((s) => s.startsWith(name + '='));
  return found === undefined ? undefined : found.slice(name.length + 1);
};

if (process.env.KW_FAKE_AGENTS_PIDFILE) fs.writeFileSync(process.env.KW_FAKE_AGENTS_PIDFILE, String(process.pid));
if (has('ignore-term')) process.on('SIGTERM', () => {});
if (process.env.KW_FAKE_AGENTS_CHILD_PIDFILE) {
  const child = require('child_process').spawn('sleep', ['600'], { stdio: 'ignore' });
  fs.writeFileSync(process.env.KW_FAKE_AGENTS_CHILD_PIDFILE, String(child.pid));
}

const stderrLines = Number(valueOf('stderr') || 0);
for (let i = 1; i <= stderrLines; i++) process.stderr.write(`line ${i}\n`);

if (has('already-running')) {
  process.stderr.write('Pollenroom is already running on this computer\n');
  process.exit(1);
}

const exitCode = valueOf('exit');

const page = `<!doctype html>
<html><head><meta charset="utf-8"><title>Pollenroom</title>
<style>
  :root { color-scheme: light; font-family: sans-serif; }
  body { margin: 0; padding: 16px; background: #f4f1ea; color: #222; }
  html.dark body { background: #1d1f24; color: #eee; }
  nav a { margin-right: 12px; }
  #route { font-weight: bold; }
</style></head>
<body>
  <h1>Pollenroom agents</h1>
  <nav><a href="#/">Agents</a><a href="#/new">New agent</a><a href="#/approvals">Approvals</a></nav>
  <p>Route: <span id="route"></span></p>
  <p>
    <a id="web" target="_blank" href="https://example.org/agents">Docs</a>
    <a id="mail" target="_blank" href="mailto:agents@example.org">Mail us</a>
    <a id="file" target="_blank" href="file:///etc/hostname">A file</a>
  </p>
  <script>
    const show = () => { document.getElementById('route').textContent = location.hash || '#/'; };
    window.addEventListener('hashchange', show);
    show();
  </script>
</body></html>`;

const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(page);
});

function finish(code) {
  server.close();
  process.exitCode = code;
  // Output first: the launcher reads it to the end.
  process.stdout.write('', () => process.exit(code));
}

if (has('no-link')) {
  console.log('Pollenroom is starting');
  if (exitCode !== undefined) finish(Number(exitCode));
} else {
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    const host = has('localhost') ? 'localhost' : '127.0.0.1';
    console.log('Pollenroom agents');
    console.log(`http://${host}:${port}/#/${has('trailing-blanks') ? '   \t ' : ''}`);
    if (has('handover')) {
      console.log('Pollenroom now runs in the background');
      finish(0);
    } else if (exitCode !== undefined) {
      finish(Number(exitCode));
    }
  });
}
