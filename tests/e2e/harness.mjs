// Real server processes, a static release host and a step runner for the
// browser tests. Everything listens on 127.0.0.1 only.
import { spawn, execFile } from "node:child_process";
import { createServer } from "node:http";
import { createWriteStream, existsSync, mkdirSync, mkdtempSync, rmSync, readFileSync, statSync } from "node:fs";
import { mkdir } from "node:fs/promises";
import net from "node:net";
import { join, normalize, resolve, delimiter } from "node:path";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function findOnPath(names) {
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const n of names) {
      const p = join(dir, n);
      try {
        if (statSync(p).isFile()) return p;
      } catch {
        // not here
      }
    }
  }
  return null;
}

export function freePort() {
  return new Promise((res, rej) => {
    const srv = net.createServer();
    srv.on("error", rej);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

export function run(cmd, args, { input, env } = {}) {
  return new Promise((res, rej) => {
    const child = execFile(cmd, args, { env: { ...process.env, ...env }, timeout: 60000 }, (err, stdout, stderr) => {
      if (err) rej(new Error(`${cmd} ${args.join(" ")} failed: ${err.message}\n${stdout}\n${stderr}`));
      else res({ stdout, stderr });
    });
    if (input !== undefined) child.stdin.end(input);
  });
}

// One server process with a home of its own, under outDir/homes: kept
// beside the logs when a step fails.
export class ServerNode {
  constructor(name, bin, outDir, env = {}) {
    this.name = name;
    this.bin = bin;
    this.outDir = outDir;
    this.env = env;
    mkdirSync(join(outDir, "homes"), { recursive: true });
    this.home = mkdtempSync(join(outDir, "homes", `${name}-`));
    this.proc = null;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async start() {
    if (!this.port) this.port = await freePort();
    const log = createWriteStream(join(this.outDir, `${this.name}.log`), { flags: "a" });
    this.proc = spawn(this.bin, [], {
      env: { ...process.env, ...this.env, PALIMOR_HOME: this.home, PALIMOR_ADDR: `127.0.0.1:${this.port}` },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.proc.stdout.pipe(log);
    this.proc.stderr.pipe(log);
    this.exited = new Promise((r) => this.proc.once("exit", (code, sig) => r({ code, sig })));
    const until = Date.now() + 20000;
    while (Date.now() < until) {
      if (this.proc.exitCode !== null) throw new Error(`${this.name} exited early; see ${this.name}.log`);
      try {
        const res = await fetch(`${this.url}/api/auth/me`);
        await res.arrayBuffer();
        return;
      } catch {
        await sleep(100);
      }
    }
    throw new Error(`${this.name} did not answer within 20 s`);
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.kill("SIGTERM");
    const done = await Promise.race([this.exited, sleep(12000).then(() => null)]);
    if (!done) {
      this.proc.kill("SIGKILL");
      await this.exited;
    }
  }

  cleanup() {
    rmSync(this.home, { recursive: true, force: true });
  }
}

// Serves a folder over HTTP; requests whose path is in `delays` wait that many
// milliseconds first, so that the console's progress display can be seen.
export async function startStaticHost(folder) {
  const delays = new Map();
  const port = await freePort();
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
    const file = normalize(join(folder, path));
    if (!file.startsWith(resolve(folder))) {
      res.writeHead(403).end();
      return;
    }
    if (delays.has(path)) await sleep(delays.get(path));
    if (!existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404, { "Content-Type": "text/plain" }).end("not here");
      return;
    }
    const type = file.endsWith(".json") ? "application/json" : "application/gzip";
    res.writeHead(200, { "Content-Type": type }).end(readFileSync(file));
  });
  await new Promise((r) => server.listen(port, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${port}`,
    delays,
    close: () => new Promise((r) => server.close(r)),
  };
}

// Ordered steps: after the first failure the rest of a flow is skipped, since
// each step builds on the state the previous ones left.
export class Steps {
  constructor(outDir) {
    this.outDir = outDir;
    this.passed = 0;
    this.failed = 0;
    this.skipped = 0;
  }

  flow(name, page) {
    let broken = false;
    return async (title, fn) => {
      const label = `${name}: ${title}`;
      if (broken) {
        this.skipped++;
        console.log(`skip - ${label}`);
        return;
      }
      try {
        await fn();
        this.passed++;
        console.log(`ok - ${label}`);
      } catch (err) {
        broken = true;
        this.failed++;
        console.log(`not ok - ${label}\n  ${String(err && err.stack ? err.stack : err).split("\n").join("\n  ")}`);
        const pg = typeof page === "function" ? page() : page;
        if (pg) {
          const file = join(this.outDir, `fail-${name}-${this.failed}.png`.replace(/[^A-Za-z0-9._-]+/g, "-"));
          await pg.screenshot({ path: file, fullPage: true }).catch(() => {});
          console.log(`  screenshot: ${file}`);
        }
      }
    };
  }
}

export async function ensureDir(d) {
  await mkdir(d, { recursive: true });
  return d;
}
