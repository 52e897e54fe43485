// `vyn mcp` on the wire: JSON-RPC lines written to its standard input and read from its
// standard output by hand, for what a well-behaved client never sends and for the order in
// which answers leave.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, test } from 'node:test';

import { readFileSync, realpathSync } from 'node:fs';

import { makeHome, RawServer, runVyn, VYN_BIN } from './support.mjs';

let home;
let server;

beforeEach(() => {
  home = makeHome();
  server = new RawServer(home.dir, ['--id', 'x']);
});

afterEach(async () => {
  const ended = await server.end();
  home.remove();
  // Every test ends its server by closing its input, which ends it without fault.
  assert.deepEqual(ended, { code: 0, signal: null });
  // Framing: standard output holds whole lines, each one JSON-RPC object.
  assert.ok(server.stdout === '' || server.stdout.endsWith('\n'), 'output ends mid-line');
  assert.ok(!server.stdout.includes('\r'), 'lines end in CR LF');
  for (const line of server.lines) {
    const message = JSON.parse(line);
    assert.equal(typeof message, 'object', line);
    assert.ok(message !== null && !Array.isArray(message), line);
    assert.equal(message.jsonrpc, '2.0', line);
  }
});

const errorCode = (reply) => reply.error?.code;

test('malformed lines get the JSON-RPC errors, with the request id when there is one', async () => {
  server.write('this is not JSON');
  const parseError = await server.next((message) => errorCode(message) === -32700);
  assert.equal(parseError.id, null);

  const invalid = [
    [{ jsonrpc: '2.0', id: 1 }, 1],
    [{ jsonrpc: '2.0', id: 2, method: 5 }, 2],
    [{ id: 3, method: 'ping' }, 3],
    [{ jsonrpc: '2.0', id: 4, method: 'ping', params: 'text' }, 4],
    [{ jsonrpc: '2.0', id: null, method: 'ping' }, null],
    [[{ jsonrpc: '2.0', id: 5, method: 'ping' }], null],
  ];
  const invalidReplies = () => server.messages().filter((reply) => errorCode(reply) === -32600);
  for (const [message, id] of invalid) {
    const shown = JSON.stringify(message);
    const before = invalidReplies().length;
    server.send(message);
    // Lines are answered in order: once this ping is, the line before it has been too.
    await server.request(`ping after ${shown}`, 'ping');
    const replies = invalidReplies();
    assert.equal(replies.length, before + 1, `no -32600 for ${shown}`);
    assert.equal(replies.at(-1).id, id, shown);
  }
});

test('before initialize: ping and unknown methods are answered, tools are refused', async () => {
  assert.deepEqual((await server.request(1, 'ping')).result, {});
  assert.equal(errorCode(await server.request(2, 'server/discover', {})), -32601);
  assert.equal(errorCode(await server.request(3, 'tools/list')), -32002);
  assert.equal(errorCode(await server.callTool(4, 'whoami')), -32002);

  await server.initialize();
  assert.equal(errorCode(await server.request(5, 'no/such/method')), -32601);
  const { result } = await server.request(6, 'tools/list');
  assert.equal(result.tools.length, 9);
});

test('initialize echoes each supported protocol version and offers its own for others', async () => {
  const cases = [
    ['2025-11-25', '2025-11-25'],
    ['2025-06-18', '2025-06-18'],
    ['2025-03-26', '2025-03-26'],
    ['2024-11-05', '2024-11-05'],
    ['1999-01-01', '2025-11-25'],
  ];
  for (const [asked, answered] of cases) {
    const fresh = new RawServer(home.dir, ['--id', 'version-check']);
    const { result } = await fresh.initialize(asked);
    assert.equal(result.protocolVersion, answered, asked);
    assert.equal(result.serverInfo.name, 'vyn');
    assert.deepEqual(result.capabilities, { tools: { listChanged: false } });
    assert.deepEqual(await fresh.end(), { code: 0, signal: null });
  }
});

test('notifications get no reply, and string ids come back as given', async () => {
  await server.initialize();
  server.notify('notifications/initialized');
  server.notify('notifications/no-such-thing', { x: 1 });
  server.notify('notifications/cancelled', { requestId: 'never-sent' });
  const pong = await server.request('a string id', 'ping');
  assert.deepEqual(pong, { jsonrpc: '2.0', id: 'a string id', result: {} });
  // The init response and the pong: the notifications were answered by nothing.
  assert.deepEqual(server.messages().map((message) => message.id), ['init', 'a string id']);
});

test('a ping is answered while a wait runs, and a cancelled wait never answers', async () => {
  await server.initialize();
  server.callTool('wait', 'wait', { timeout_s: 30 });
  assert.deepEqual((await server.request('ping', 'ping')).result, {});
  const answeredWait = () => server.messages().some((message) => message.id === 'wait');
  assert.ok(!answeredWait(), 'the wait answered before the ping');

  server.notify('notifications/cancelled', { requestId: 'wait', reason: 'test' });
  // A message for x now would wake a wait that still ran; a new wait sees it at once.
  const sent = await runVyn(home.dir, ['send', 'x', 'hello', '--from', 'y']);
  assert.equal(sent.status, 0, sent.stderr);
  const woke = await server.callTool('wait again', 'wait', { timeout_s: 30 });
  assert.deepEqual(woke.result.structuredContent, { pending: 1 });
  const taken = await server.callTool('receive', 'receive');
  assert.equal(taken.result.structuredContent.messages[0].body, 'hello');

  await server.end();
  assert.ok(!answeredWait(), 'the cancelled wait answered');
});

test('a call that is still running when input ends is dropped and the server exits 0', async () => {
  await server.initialize();
  server.callTool('wait', 'wait', { timeout_s: 30 });
  await server.request('ping', 'ping');
  const ended = await server.end();
  assert.deepEqual(ended, { code: 0, signal: null });
  assert.ok(!server.messages().some((message) => message.id === 'wait'));
  const listed = await runVyn(home.dir, ['list', '--json']);
  assert.deepEqual(JSON.parse(listed.stdout).online, []);
});

// The resident memory of the server's process in KiB, from /proc; nothing where the process
// is not the vyn executable itself (under Wine it is Wine's loader).
function residentKiB(pid) {
  try {
    if (realpathSync(`/proc/${pid}/exe`) !== realpathSync(VYN_BIN)) return undefined;
    return Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  } catch {
    return undefined;
  }
}

test('a line past 4 MiB is answered with an error at once and read past without being held',
     { timeout: 60000 }, async () => {
  await server.initialize();
  await server.request('before', 'ping');
  const before = residentKiB(server.process.pid);
  // 10 MiB and no line feed: the error must come without one.
  const piece = 'x'.repeat(1 << 20);
  for (let i = 0; i < 10; ++i) server.process.stdin.write(piece);
  const refused = await server.next((message) => message.error?.code === -32600);
  assert.equal(refused.id, null);
  assert.match(refused.error.message, /at most 4194304 bytes/);
  // Still inside the long line: read past, not answered.
  server.process.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 'inside', method: 'ping' }));
  const after = residentKiB(server.process.pid);
  if (before !== undefined && after !== undefined) {
    // Generous: what the line may hold (4 MiB) and room for the allocator, far below 10 MiB.
    assert.ok(after - before < 7 * 1024, `resident ${before} KiB, then ${after} KiB`);
  }
  // The line ends; the next one is read as usual.
  server.write('');
  assert.deepEqual((await server.request('after', 'ping')).result, {});
  assert.ok(!server.messages().some((message) => message.id === 'inside'));
  assert.equal(server.messages().filter((message) => message.error?.code === -32600).length, 1);
});
