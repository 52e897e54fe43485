// A stand-in for Claude Code, for the README's "Get two agents talking": one session that does
// what the host does with the files `vyn setup claude` wrote under $HOME. It runs the
// SessionStart hooks, starts the MCP server `vyn` as configured and calls its tools, runs the
// UserPromptSubmit hooks for a prompt, then ends the server. What the agent would be shown
// goes to standard output, one "context:" or "TOOL:" line each (line feeds inside as \n).
//   node fake_host.mjs --cwd DIR --session ID [--source startup|resume] [--prompt TEXT]
//                      [--call TOOL JSON]...
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const LIMIT_MS = 30000;

function parseArgs(argv) {
  const options = { source: 'startup', calls: [] };
  for (let i = 0; i < argv.length; i += 1) {
    const flag = argv[i];
    if (flag === '--call') {
      options.calls.push([argv[i + 1], JSON.parse(argv[i + 2])]);
      i += 2;
    } else {
      options[flag.slice(2)] = argv[i + 1];
      i += 1;
    }
  }
  return options;
}

const options = parseArgs(process.argv.slice(2));
const home = process.env.HOME;
const settings = JSON.parse(readFileSync(join(home, '.claude', 'settings.json'), 'utf8'));
const server = JSON.parse(readFileSync(join(home, '.claude.json'), 'utf8')).mcpServers.vyn;
const envDir = mkdtempSync(join(tmpdir(), 'fake-host-'));
const shown = (text) => text.replaceAll('\n', '\\n');

// Runs `command` with `input` on its standard input; resolves to its output and exit status.
function run(command, args, input, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { cwd: options.cwd, env });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => process.stderr.write(chunk));
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${command} hangs`)); },
                             LIMIT_MS);
    child.on('close', (code) => { clearTimeout(timer); resolve({ out, code }); });
    child.stdin.end(input);
  });
}

// The hooks of `event` as Claude Code runs them: a program and its arguments, no shell.
async function runHooks(event, payload) {
  for (const group of settings.hooks?.[event] ?? []) {
    for (const hook of group.hooks) {
      if (hook.type !== 'command' || hook.asyncRewake) continue;
      const env = { ...process.env, CLAUDE_ENV_FILE: join(envDir, 'env') };
      const input = JSON.stringify({ session_id: options.session, cwd: options.cwd,
                                     hook_event_name: event, ...payload });
      const { out, code } = await run(hook.command, hook.args ?? [], input, env);
      if (code !== 0) throw new Error(`${event} hook exited ${code}`);
      if (out.trim()) {
        const context = JSON.parse(out).hookSpecificOutput?.additionalContext;
        if (context) console.log(`context: ${shown(context)}`);
      }
    }
  }
}

// The MCP server as a host starts it: its command and arguments, a few of the host's
// variables and the entry's own.
function startServer() {
  const env = { PATH: process.env.PATH, HOME: home, ...(server.env ?? {}) };
  const child = spawn(server.command, server.args ?? [], { cwd: options.cwd, env });
  child.stderr.on('data', (chunk) => process.stderr.write(chunk));
  let buffer = '';
  const waiting = new Map();
  child.stdout.on('data', (chunk) => {
    buffer += chunk;
    for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
      const message = JSON.parse(buffer.slice(0, end));
      buffer = buffer.slice(end + 1);
      waiting.get(message.id)?.(message);
    }
  });
  let next = 1;
  const request = (method, params) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
  });
  const notify = (method) => child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method })}\n`);
  const closed = new Promise((resolve) => child.on('close', resolve));
  return { request, notify, end: () => { child.stdin.end(); return closed; } };
}

const timer = setTimeout(() => { console.error('fake host: out of time'); process.exit(1); },
                         LIMIT_MS);
await runHooks('SessionStart', { source: options.source });
const mcp = startServer();
await mcp.request('initialize', { protocolVersion: '2025-06-18', capabilities: {},
                                  clientInfo: { name: 'fake-host', version: '1' } });
mcp.notify('notifications/initialized');
for (const [name, args] of options.calls) {
  const { result } = await mcp.request('tools/call', { name, arguments: args });
  console.log(`${name}: ${result.isError ? 'error: ' : ''}${shown(result.content[0].text)}`);
}
if (options.prompt) await runHooks('UserPromptSubmit', { prompt: options.prompt });
await mcp.end();
rmSync(envDir, { recursive: true, force: true });
clearTimeout(timer);
