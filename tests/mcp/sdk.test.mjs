// `vyn mcp` as a host sees it: servers started and driven by the official MCP SDK client
// over its stdio transport, with the environment that transport gives a server.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

import { makeHome, onlineIds, RawServer, runVyn, VYN_BIN, vynEnv } from './support.mjs';

// A limit for what should happen at once: it bounds a failing test, and a passing one never
// waits for it.
const LONG_S = 30;

async function startServer(home, args, { clientName = 'vyn-sdk-test', cwd } = {}) {
  const transport = new StdioClientTransport({
    command: VYN_BIN,
    args: ['mcp', ...args],
    env: vynEnv(home),
    cwd,
  });
  const client = new Client({ name: clientName, version: '1' });
  await client.connect(transport);
  // The transport keeps the child to itself; its exit status tells a server that ended on
  // its own from one the transport had to kill.
  const child = transport._process;
  const exited = new Promise((resolve) => {
    child.once('close', (code, signal) => resolve({ code, signal }));
  });
  const call = (name, args = {}) => client.callTool({ name, arguments: args });
  return { client, call, exited };
}

const text = (result) => result.content.map((part) => part.text).join('\n');

// What a host measures a result by: the characters of its content and structured content.
const resultCharacters = (result) =>
  [...JSON.stringify({ content: result.content, structuredContent: result.structuredContent })].length;

describe('vyn mcp through the SDK client', () => {
  let home;
  let alice;
  let bob;

  before(async () => {
    home = makeHome();
    [alice, bob] = await Promise.all([
      startServer(home.dir, ['--id', 'alice']),
      startServer(home.dir, ['--id', 'bob']),
    ]);
  });

  after(async () => {
    await Promise.all([alice?.client.close(), bob?.client.close()]);
    home?.remove();
  });

  test('lists the nine tools with flat schemas, every property typed', async () => {
    const { tools } = await alice.client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name).sort(),
                     ['history', 'list', 'peek', 'receive', 'ring', 'send', 'set_status', 'wait',
                      'whoami']);
    for (const { name, inputSchema } of tools) {
      assert.equal(inputSchema.type, 'object', name);
      assert.equal(inputSchema.additionalProperties, false, name);
      for (const nested of ['oneOf', 'anyOf', 'allOf', '$defs']) {
        assert.ok(!(nested in inputSchema), `${name} has ${nested}`);
      }
      for (const [key, property] of Object.entries(inputSchema.properties ?? {})) {
        assert.ok(['string', 'integer'].includes(property.type), `${name}.${key}: ${property.type}`);
      }
    }
    const required = Object.fromEntries(tools.map((tool) => [tool.name, tool.inputSchema.required]));
    assert.deepEqual(required.send, ['to', 'body']);
    assert.deepEqual(required.ring, ['to', 'body']);
    // What a host may run without asking, and the shape of each result, which the client
    // checks every structuredContent against from now on.
    const readOnly = tools.filter((tool) => tool.annotations?.readOnlyHint).map((tool) => tool.name);
    assert.deepEqual(readOnly.sort(), ['history', 'list', 'peek', 'wait', 'whoami']);
    const send = tools.find((tool) => tool.name === 'send');
    assert.equal(send.annotations.destructiveHint, false);
    for (const { name, outputSchema } of tools) {
      assert.equal(outputSchema?.type, 'object', name);
    }
  });

  test('a number given as a string is taken, and one that is no whole number is refused by name', async () => {
    await alice.call('send', { to: 'bob', body: 'one' });
    await alice.call('send', { to: 'bob', body: 'two' });
    const peeked = await bob.call('peek');
    assert.equal(peeked.structuredContent.pending, 2);
    const taken = await bob.call('receive', { max: '1' });
    assert.ok(!taken.isError, text(taken));
    assert.deepEqual(taken.structuredContent.messages.map((message) => message.body), ['one']);
    for (const max of ['1.5', 'five', '', '0', '101', ' 1', '+1', 1.5]) {
      const refused = await bob.call('receive', { max });
      assert.equal(refused.isError, true, JSON.stringify(max));
      assert.equal(text(refused), 'argument "max" must be a whole number from 1 to 100');
    }
    const waited = await bob.call('wait', { timeout_s: '0' });
    assert.deepEqual(waited.structuredContent, { pending: 1 });
    assert.deepEqual((await bob.call('receive', { max: 5 })).structuredContent.messages
      .map((message) => message.body), ['two']);
  });

  test('the handshake, whoami and list name the agents, both online', async () => {
    assert.equal(alice.client.getServerVersion().name, 'vyn');
    assert.match(alice.client.getInstructions(), /^You are agent alice in vyn/);
    const me = await alice.call('whoami');
    assert.deepEqual(me.structuredContent, { vyn_id: 'alice', is_live: true });
    const listed = await bob.call('list');
    assert.ok(!listed.isError, text(listed));
    const online = listed.structuredContent.online.map((perch) => perch.id).sort();
    assert.deepEqual(online, ['alice', 'bob']);
    assert.match(text(listed), /alice/);
  });

  test('set_status sets the line list shows beside the agent, refuses what is no line, and clears', async () => {
    const set = await alice.call('set_status', { text: '  working on the parser ' });
    assert.ok(!set.isError, text(set));
    assert.deepEqual(set.structuredContent, { id: 'alice', status: 'working on the parser' });
    const listed = await bob.call('list');
    const entry = listed.structuredContent.online.find((perch) => perch.id === 'alice');
    assert.equal(entry.status, 'working on the parser');
    assert.match(text(listed), /STATUS/);
    assert.match(text(listed), /working on the parser/);

    const refused = await alice.call('set_status', { text: 'two\nlines' });
    assert.equal(refused.isError, true);
    assert.match(text(refused), /one line without control characters/);
    assert.equal((await bob.call('list')).structuredContent.online
      .find((perch) => perch.id === 'alice').status, 'working on the parser');

    const cleared = await alice.call('set_status');
    assert.deepEqual(cleared.structuredContent, { id: 'alice' });
    const after = (await bob.call('list')).structuredContent.online.find((perch) => perch.id === 'alice');
    assert.ok(!('status' in after));
  });

  test('a message sent to bob is counted by peek and taken once by receive', async () => {
    const sent = await alice.call('send', { to: 'bob', body: 'hello bob' });
    assert.ok(!sent.isError, text(sent));
    assert.deepEqual(sent.structuredContent, { status: 'sent', to: 'bob' });

    const peeked = await bob.call('peek');
    assert.equal(peeked.structuredContent.pending, 1);
    assert.equal(peeked.structuredContent.messages[0].from, 'alice');

    const taken = await bob.call('receive');
    assert.ok(!taken.isError, text(taken));
    const [message, ...rest] = taken.structuredContent.messages;
    assert.deepEqual(rest, []);
    assert.equal(typeof message.id, 'number');
    assert.equal(message.from, 'alice');
    assert.equal(message.body, 'hello bob');
    assert.ok(message.created_at, 'created_at is set');
    assert.match(text(taken), /hello bob/);
    assert.match(text(taken), /\nMessage \d+ from alice, online, at /);

    const again = await bob.call('receive');
    assert.deepEqual(again.structuredContent.messages, []);
    assert.equal((await bob.call('peek')).structuredContent.pending, 0);
  });

  test('wait wakes for a message sent while it waits, and times out when none comes', async () => {
    const waiting = bob.call('wait', { timeout_s: LONG_S });
    await bob.client.ping(); // the server reads in order: the wait has started
    await alice.call('send', { to: 'bob', body: 'wake up' });
    assert.deepEqual((await waiting).structuredContent, { pending: 1 });
    // wait takes nothing: the message is still there for receive.
    const taken = await bob.call('receive');
    assert.equal(taken.structuredContent.messages[0].body, 'wake up');

    const idle = await bob.call('wait', { timeout_s: 1 });
    assert.ok(!idle.isError, text(idle));
    assert.deepEqual(idle.structuredContent, { pending: 0, timed_out: true });
  });

  test('once receive has answered, peek and wait no longer count what it took', async () => {
    // The window is short: many rounds make a count that runs ahead of the marks show.
    const count = 50;
    for (let i = 0; i < count; ++i) await alice.call('send', { to: 'bob', body: `number ${i}` });
    try {
      for (let left = count - 1; left >= 0; --left) {
        const [taken] = (await bob.call('receive', { max: 1 })).structuredContent.messages;
        assert.equal(taken.body, `number ${count - 1 - left}`);
        assert.equal((await bob.call('peek')).structuredContent.pending, left);
      }
      const idle = await bob.call('wait', { timeout_s: 0 });
      assert.deepEqual(idle.structuredContent, { pending: 0, timed_out: true });
    } finally {
      await bob.call('receive', { max: 100 });
    }
  });

  test('ring returns the answer the other agent sends back', async () => {
    const ringing = alice.call('ring', { to: 'bob', body: 'what is 6 x 7?', timeout_s: LONG_S });
    const answering = (async () => {
      const woke = await bob.call('wait', { timeout_s: LONG_S });
      assert.deepEqual(woke.structuredContent, { pending: 1 });
      const [question] = (await bob.call('receive')).structuredContent.messages;
      assert.equal(question.from, 'alice');
      assert.equal(question.body, 'what is 6 x 7?');
      const answered = await bob.call('send', { to: 'alice', body: '42' });
      assert.ok(!answered.isError, text(answered));
    })();
    const [rang] = await Promise.all([ringing, answering]);
    assert.ok(!rang.isError, text(rang));
    assert.deepEqual(rang.structuredContent, { status: 'sent_and_replied', to: 'bob', reply: '42' });
    assert.match(text(rang), /42/);
    // ring took the answer: nothing is left for alice.
    assert.equal((await alice.call('peek')).structuredContent.pending, 0);
  });

  test('a ring is shown as a request, answered with send reply_to, and history holds the thread', async () => {
    const ringing = alice.call('ring', { to: 'bob', body: 'ship it?', timeout_s: LONG_S });
    const answering = (async () => {
      await bob.call('wait', { timeout_s: LONG_S });
      const taken = await bob.call('receive');
      const [request] = taken.structuredContent.messages;
      assert.match(request.key, /^[0-9a-f]{32}$/);
      assert.equal(request.thread, request.key.slice(0, 24));
      assert.equal(request.reply_to, null);
      assert.ok(request.waits_until > Date.now() / 1000, JSON.stringify(request));
      assert.match(text(taken),
                   new RegExp(`alice waits for your answer for \\d+ s; reply with send --reply-to ${request.id}:`));
      const refused = await bob.call('send', { to: 'alice', body: 'x', reply_to: 999999 });
      assert.equal(refused.isError, true);
      assert.match(text(refused), /bob received no message 999999 to reply to/);
      const answered = await bob.call('send', { to: 'alice', body: 'shipped', reply_to: request.id });
      assert.ok(!answered.isError, text(answered));
      return request;
    })();
    const [rang, request] = await Promise.all([ringing, answering]);
    assert.equal(rang.structuredContent.reply, 'shipped', text(rang));

    const thread = await bob.call('history', { thread: String(request.id) });
    assert.ok(!thread.isError, text(thread));
    const entries = thread.structuredContent.messages;
    assert.deepEqual(entries.map((entry) => [entry.direction, entry.body, entry.state]),
                     [['received', 'ship it?', 'received'], ['sent', 'shipped', 'shown']]);
    assert.equal(entries[1].reply_to, request.key);
    assert.equal(entries[1].thread, request.thread);
    const asked = (await alice.call('history', { with: 'bob', grep: 'ship it' })).structuredContent;
    assert.deepEqual(asked.messages.map((entry) => [entry.direction, entry.state]),
                     [['sent', 'answered']]);
  });

  test('a message sent with ttl_s is never received once expired, and its sender says so', async () => {
    const sent = await alice.call('send', { to: 'bob', body: 'brief', ttl_s: 1 });
    assert.ok(!sent.isError, text(sent));
    assert.equal((await alice.call('send', { to: 'bob', body: 'x', ttl_s: 0 })).isError, true);
    await new Promise((resolve) => setTimeout(resolve, 2200));
    assert.equal((await bob.call('peek')).structuredContent.pending, 0);
    assert.deepEqual((await bob.call('receive')).structuredContent.messages, []);
    const history = (await alice.call('history', { grep: 'brief' })).structuredContent.messages;
    assert.deepEqual(history.map((entry) => [entry.to, entry.state]), [['bob', 'expired']]);
  });

  test('ring to an agent that never answers fails once its time is up', async () => {
    const carol = await startServer(home.dir, ['--id', 'carol']);
    try {
      const rang = await alice.call('ring', { to: 'carol', body: 'anyone?', timeout_s: 1 });
      assert.equal(rang.isError, true);
      assert.match(text(rang), /no reply from carol within 1 s \(the message was delivered\)/);
      assert.equal((await carol.call('peek')).structuredContent.pending, 1);
    } finally {
      await carol.client.close();
    }
  });

  test('receive keeps within its budget: a body too long alone is cut, the rest stays pending', async () => {
    const bodies = ['a', 'b', 'c'].map((letter) => letter.repeat(200000));
    for (const body of bodies) {
      const sent = await alice.call('send', { to: 'bob', body });
      assert.ok(!sent.isError, text(sent));
    }
    for (const [index, body] of bodies.entries()) {
      const taken = await bob.call('receive');
      assert.ok(!taken.isError, text(taken));
      assert.ok(resultCharacters(taken) <= 20000, `${resultCharacters(taken)} characters`);
      const [message, ...rest] = taken.structuredContent.messages;
      assert.deepEqual(rest, []);
      assert.equal(message.cut, true);
      assert.equal(message.body_bytes, 200000);
      assert.ok(message.body.length > 5000 && body.startsWith(message.body), message.body.length);
      assert.match(text(taken), /is cut: only its first \d+ characters of 200000 bytes are shown/);
      assert.match(text(taken), /after your next vyn tool call, `vyn history bob --limit 1` shows it whole/);
      const left = bodies.length - index - 1;
      assert.equal(taken.structuredContent.pending, left);
      if (left > 0) {
        assert.match(text(taken), new RegExp(`\\(${left} more messages? (is|are) pending`));
      }
      // What the note promises: after a call, the history has it whole.
      await bob.call('whoami');
      const history = await runVyn(home.dir, ['history', 'bob', '--limit', '1', '--json']);
      assert.equal(JSON.parse(history.stdout).body, body);
    }
    assert.deepEqual((await bob.call('receive')).structuredContent, { messages: [], pending: 0 });
  });

  test('a cancelled receive leaves its messages pending', async () => {
    // The cancellation races the response: some rounds answer before it arrives. The SDK
    // sends the cancellation even for a call it has the answer to, which gives the message
    // back too (the server cannot tell): such a round may find it pending again.
    let cancelled = 0;
    for (let round = 0; round < 30; ++round) {
      await alice.call('send', { to: 'bob', body: `round ${round}` });
      const abort = new AbortController();
      const receiving = bob.client.callTool({ name: 'receive', arguments: {} }, undefined,
                                            { signal: abort.signal });
      const aborted = new Promise((resolve) => setTimeout(() => resolve(abort.abort('no')), round % 3));
      const outcome = await receiving.then(() => 'read', () => 'cancelled');
      await aborted;
      const { pending } = (await bob.call('peek')).structuredContent;
      if (outcome === 'cancelled') {
        ++cancelled;
        assert.equal(pending, 1, `round ${round}: the cancelled receive lost its message`);
      }
      if (pending) {
        const [again] = (await bob.call('receive')).structuredContent.messages;
        assert.equal(again.body, `round ${round}`);
      }
    }
    assert.ok(cancelled > 0, 'no round was cancelled');
  });

  test('bad calls are isError results; an unknown tool is a protocol error', async () => {
    const refusals = [
      ['send', { to: 'nobody', body: 'x' }, /no perch for nobody/],
      ['send', { to: '../up', body: 'x' }, /^not a valid agent id: "\.\.\/up"$/],
      ['ring', { to: '.session-cache', body: 'x', timeout_s: 0 },
       /^not a valid agent id: "\.session-cache"$/],
      ['send', { body: 'x' }, /"to"/],
      ['send', { to: 'bob', body: '   ' }, /"body"/],
      ['receive', { max: 0 }, /"max".*1 to 100/],
      ['receive', { max: 101 }, /"max".*1 to 100/],
      ['wait', { timeout_s: -1 }, /"timeout_s"/],
      ['peek', { extra: 1 }, /unknown argument "extra"/],
    ];
    for (const [name, args, expected] of refusals) {
      const result = await alice.call(name, args);
      assert.equal(result.isError, true, `${name} ${JSON.stringify(args)}`);
      assert.match(text(result), expected);
    }
    await assert.rejects(alice.call('no_such_tool'),
                         (error) => error instanceof McpError && error.code === -32602);
    // Nothing was sent by the refused calls.
    assert.equal((await bob.call('peek')).structuredContent.pending, 0);
  });

});

// In a home of its own: a server without an id takes the id of an agent whose record names
// the host process (this one) as its parent, which alice's and bob's records do.
test('a server without an id refuses every tool but list, saying how to give it one', async () => {
  const home = makeHome();
  const nameless = await startServer(home.dir, []);
  try {
    assert.match(nameless.client.getInstructions(),
                 /^You are an agent in vyn, .* Your agent id comes from this session: call whoami/);
    const calls = [
      ['send', { to: 'bob', body: 'x' }],
      ['receive', {}],
      ['peek', {}],
      ['wait', { timeout_s: 1 }],
      ['ring', { to: 'bob', body: 'x', timeout_s: 1 }],
      ['whoami', {}],
    ];
    for (const [name, args] of calls) {
      const result = await nameless.call(name, args);
      assert.equal(result.isError, true, name);
      assert.match(text(result), /no agent id: start it as `vyn mcp --id ID`, set VYN/, name);
    }
    const listed = await nameless.call('list');
    assert.ok(!listed.isError, text(listed));
  } finally {
    await nameless.client.close();
    home.remove();
  }
});

test('a host that dies before reading a receive leaves its messages for the next one', async () => {
  const home = makeHome();
  try {
    // A first server makes eve's perch; the messages wait there once it has ended.
    const maker = new RawServer(home.dir, ['--id', 'eve']);
    await maker.initialize();
    await maker.end();
    for (const body of ['one', 'two', 'three', 'four', 'five']) {
      assert.equal((await runVyn(home.dir, ['send', 'eve', body, '--from', 'x'])).status, 0);
    }
    // The host writes its receive and is gone: its input ends, it reads nothing.
    const dying = new RawServer(home.dir, ['--id', 'eve']);
    dying.send({ jsonrpc: '2.0', id: 'init', method: 'initialize', params: {
      protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'dying', version: '1' } } });
    dying.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    dying.send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'receive', arguments: {} } });
    assert.deepEqual(await dying.end(), { code: 0, signal: null });

    const next = await startServer(home.dir, ['--id', 'eve']);
    try {
      const taken = await next.call('receive');
      assert.deepEqual(taken.structuredContent.messages.map((message) => message.body),
                       ['one', 'two', 'three', 'four', 'five']);
    } finally {
      await next.client.close();
    }
  } finally {
    home.remove();
  }
});

test('closing the client ends the server, which takes its agent offline', async () => {
  const home = makeHome();
  try {
    const dana = await startServer(home.dir, ['--id', 'dana']);
    assert.deepEqual(await onlineIds(home.dir), ['dana']);
    await dana.client.close();
    assert.deepEqual(await dana.exited, { code: 0, signal: null });
    assert.deepEqual(await onlineIds(home.dir), []);
  } finally {
    home.remove();
  }
});

// A host that runs none of vyn's hooks: its server claims an id at its first tool call by the
// hooks' rule, takes the project's id back once that agent is offline, and never shares it.
test('a server of a host without hooks keeps its project\'s id across a restart', async () => {
  const home = makeHome();
  const project = path.join(home.dir, 'Api Server');
  mkdirSync(project);
  const idOf = async (server) => (await server.call('whoami')).structuredContent?.vyn_id;
  const servers = [];
  const start = async (clientName) => {
    const server = await startServer(home.dir, [], { clientName, cwd: project });
    servers.push(server);
    return server;
  };
  try {
    const first = await start('claude-code');
    const id = await idOf(first);
    assert.match(id ?? '', /^api-server-[0-9a-f]{4}$/);
    const beside = await start('claude-code');
    const other = await idOf(beside);
    assert.ok(other && other !== id, other);
    assert.notEqual(await idOf(await start('codex-mcp-client')), id);
    await first.client.close();
    await first.exited;
    assert.equal(await idOf(await start('claude-code')), id);
  } finally {
    await Promise.all(servers.map((server) => server.client.close()));
    home.remove();
  }
});
