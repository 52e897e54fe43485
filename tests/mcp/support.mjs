// What the tests of `vyn mcp` share: the vyn executable (VYN_BIN, which may be a wrapper
// script such as the one that runs the Windows build under Wine), a temporary home for each
// test, the environment every vyn process gets, `vyn` command-line calls, and a server driven
// line by line over plain pipes.
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';

export const VYN_BIN = process.env.VYN_BIN;
if (!VYN_BIN) throw new Error('set VYN_BIN to the vyn executable to test');

// A fresh, empty home, removed by the returned function.
export function makeHome() {
  const dir = mkdtempSync(path.join(tmpdir(), 'vyn-mcp-'));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// The sanitizers' settings, which a sanitized build's processes must get as the unit tests'
// children do.
const SANITIZER_SETTINGS = ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS', 'UBSAN_OPTIONS'];

// The environment of a vyn process in `home`: what the SDK hands a stdio server by default
// and the sanitizers' settings, so that nothing else of the caller's own (a VYN, a real
// DWY_HOME) leaks into a test.
export function vynEnv(home, extra = {}) {
  const sanitizers = SANITIZER_SETTINGS.filter((name) => process.env[name] !== undefined)
    .map((name) => [name, process.env[name]]);
  return { ...getDefaultEnvironment(), ...Object.fromEntries(sanitizers), DWY_HOME: home, ...extra };
}

// Runs `vyn ARGS...` in `home`; resolves to {status, stdout, stderr}.
export function runVyn(home, args) {
  return new Promise((resolve, reject) => {
    execFile(VYN_BIN, args, { env: vynEnv(home) }, (error, stdout, stderr) => {
      if (error && typeof error.code !== 'number') return reject(error);
      resolve({ status: error ? error.code : 0, stdout, stderr });
    });
  });
}

// The ids `vyn list --json` shows as online in `home`.
export async function onlineIds(home) {
  const listed = await runVyn(home, ['list', '--json']);
  if (listed.status !== 0) throw new Error(`vyn list failed: ${listed.stderr}`);
  return JSON.parse(listed.stdout).online.map((perch) => perch.id);
}

export const INITIALIZE_PARAMS = {
  protocolVersion: '2025-11-25',
  capabilities: {},
  clientInfo: { name: 'vyn-raw-test', version: '1' },
};

// `vyn mcp ARGS...` over plain pipes: lines in, every output line kept, parsed as it comes.
// Nothing in it judges the output; the tests do.
export class RawServer {
  constructor(home, args, extraEnv = {}) {
    this.process = spawn(VYN_BIN, ['mcp', ...args], {
      env: vynEnv(home, extraEnv),
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.stdout = '';
    this.lines = [];
    this.waiters = [];
    this.process.stdout.setEncoding('utf8');
    this.process.stdout.on('data', (chunk) => (this.stdout += chunk));
    createInterface({ input: this.process.stdout, crlfDelay: Infinity }).on('line', (line) => {
      this.lines.push(line);
      this.waiters = this.waiters.filter((waiter) => !waiter());
    });
    this.exited = new Promise((resolve, reject) => {
      this.process.on('error', reject);
      this.process.on('close', (code, signal) => resolve({ code, signal }));
    });
  }

  // The output lines parsed; a line that is not JSON becomes {unparsed: line}.
  messages() {
    return this.lines.map((line) => {
      try {
        return JSON.parse(line);
      } catch {
        return { unparsed: line };
      }
    });
  }

  write(line) {
    this.process.stdin.write(line + '\n');
  }

  send(message) {
    this.write(JSON.stringify(message));
  }

  request(id, method, params) {
    this.send({ jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }) });
    return this.response(id);
  }

  notify(method, params) {
    this.send({ jsonrpc: '2.0', method, ...(params === undefined ? {} : { params }) });
  }

  async initialize(protocolVersion = INITIALIZE_PARAMS.protocolVersion) {
    const answer = await this.request('init', 'initialize', { ...INITIALIZE_PARAMS, protocolVersion });
    this.notify('notifications/initialized');
    return answer;
  }

  callTool(id, name, args) {
    return this.request(id, 'tools/call', { name, ...(args === undefined ? {} : { arguments: args }) });
  }

  // The first output message that `matches`, as soon as it has come.
  next(matches) {
    return new Promise((resolve) => {
      const look = () => {
        const found = this.messages().find(matches);
        if (found) resolve(found);
        return found !== undefined;
      };
      if (!look()) this.waiters.push(look);
    });
  }

  // The response to the request `id`.
  response(id) {
    return this.next((message) => message.id === id && ('result' in message || 'error' in message));
  }

  // Closes standard input and resolves to how the process ended.
  end() {
    this.process.stdin.end();
    return this.exited;
  }
}
