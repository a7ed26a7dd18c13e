// Browser tests: the admin console and the example app, driven in Debian's
// headless chromium against real server processes on 127.0.0.1.
//
//   node tests/e2e/run.mjs [path/to/palimor]
//
// Exits 77 (skipped) when chromium or playwright-core is missing; run
// tests/e2e/setup.sh to install both. Screenshots, server logs and the node
// homes of a failed run go to $E2E_OUTPUT_DIR (default tests/e2e/output);
// E2E_UPDATE_DOCS=1 also copies two of them into docs/.
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, copyFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { ServerNode, Steps, ensureDir, findOnPath, freePort, run, sleep, startStaticHost } from "./harness.mjs";

const SKIP = 77;
const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, "../..");
const bin = resolve(process.argv[2] || process.env.PALIMOR_BIN || join(root, "build/release/palimor"));
const outDir = await ensureDir(resolve(process.env.E2E_OUTPUT_DIR || join(here, "output")));
const notesDir = join(root, "examples/notes");
const adminDir = join(root, "apps/system");

function skip(why) {
  console.log(`e2e_browser skipped: ${why}`);
  process.exit(SKIP);
}

const chromiumPath = findOnPath(["chromium", "chromium-browser"]);
if (!chromiumPath) skip("no chromium on PATH (run tests/e2e/setup.sh)");
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  skip("playwright-core is not installed in tests/e2e/node_modules (run tests/e2e/setup.sh)");
}
if (!existsSync(bin)) {
  console.error(`palimor binary not found at ${bin}`);
  process.exit(1);
}

// What the run, the browser, the servers and the scripts put in temporary
// folders lies under one folder that goes at the end, failed or not. Node
// homes of a failed run stay in the output; the next run clears them.
rmSync(join(outDir, "homes"), { recursive: true, force: true });
const scratch = mkdtempSync(join(tmpdir(), "palimor-e2e-"));
process.env.TMPDIR = scratch;
const nodes = [];
for (const [sig, code] of [["SIGINT", 130], ["SIGTERM", 143]]) {
  process.on(sig, () => {
    for (const n of nodes) n.proc?.kill("SIGKILL");
    rmSync(scratch, { recursive: true, force: true });
    process.exit(code);
  });
}

const TIMEOUT = 15000;

// Polls fn until it returns a truthy value.
async function until(what, fn, timeout = TIMEOUT, every = 200) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    await sleep(every);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

async function textOf(locator) {
  await locator.first().waitFor({ state: "visible", timeout: TIMEOUT });
  return (await locator.first().innerText()).trim();
}

async function expectText(locator, expected) {
  await until(`text ${JSON.stringify(expected)}`, async () => {
    const t = await locator.first().innerText({ timeout: 1000 }).catch(() => "");
    return t.includes(expected);
  });
}

// goto, or a reload when the page is there already (a same-URL goto with a
// hash does not load the page again).
async function open(page, url) {
  if (page.url() === url) await page.reload();
  else await page.goto(url);
}

async function shot(page, name) {
  const file = join(outDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// The state a node is in after it installed the admin app from the release
// channel on its first start: admin app present, no account yet. Offline, the
// operator's helper installs it; the account it needed is then dropped.
async function nodeWithAdminAppOnly(node) {
  await node.start();
  await run(join(root, "scripts/first-run"), ["-s", node.url, "-u", "setup", "-a", adminDir], { input: "setup-password\n" });
  await node.stop();
  rmSync(join(node.home, "data", "users.json"));
  await node.start();
}

async function withAccount(node, username, password) {
  await node.start();
  await run(join(root, "scripts/first-run"), ["-s", node.url, "-u", username, "-a", adminDir], { input: `${password}\n` });
}

async function appToken(context, node, namespace) {
  const cookies = await context.cookies(`${node.url}/apps/${namespace}/`);
  const c = cookies.find((x) => x.name === "palimor_app_token");
  assert.ok(c, "palimor_app_token cookie is set for the app page");
  return c.value;
}

async function login(page, username, password) {
  const form = page.locator("#login-form");
  await form.waitFor({ timeout: TIMEOUT });
  await form.locator("input[name=username]").fill(username);
  await form.locator("input[name=password]").fill(password);
  await form.locator("button[type=submit]").click();
  await expectText(page.locator("#who-name"), `Signed in as ${username}`);
}

// The plain sentence of an error notice, and the server's words folded under it.
async function errorParts(status) {
  await status.locator(".plain").waitFor({ timeout: TIMEOUT });
  const plain = (await status.locator(".plain").innerText()).trim();
  const tech = (await status.locator(".tech").count()) ? (await status.locator(".tech").textContent()).trim() : "";
  const detailsOpen = (await status.locator("details").count()) ? await status.locator("details").evaluate((d) => d.open) : false;
  return { plain, tech, detailsOpen };
}

// Waits for an error notice in scope (a status line or what holds one) whose
// plain sentence has the given text.
async function expectError(scope, plain) {
  const status = scope.locator(".status.error").or(scope.and(scope.page().locator(".status.error"))).filter({ hasText: plain }).first();
  await status.waitFor({ timeout: TIMEOUT });
  return errorParts(status);
}

// Layout checks for one page at the current viewport: nothing wider than the
// screen, and no element with the hidden attribute takes up room.
async function checkLayout(page, label) {
  const r = await page.evaluate(() => {
    const vw = document.documentElement.clientWidth;
    const wide = [];
    for (const el of document.querySelectorAll("body *")) {
      const b = el.getBoundingClientRect();
      if (b.width > 0 && b.right > vw + 1 && getComputedStyle(el).position !== "fixed" && !el.closest("[hidden], dialog:not([open])")) {
        wide.push(`${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}.${el.className} right=${Math.round(b.right)}`);
      }
    }
    const shownHidden = [...document.querySelectorAll("[hidden]")].filter((el) => el.getClientRects().length > 0).map((el) => el.outerHTML.slice(0, 80));
    return { vw, scroll: document.documentElement.scrollWidth, wide: wide.slice(0, 5), shownHidden };
  });
  assert.ok(r.scroll <= r.vw, `${label}: page is ${r.scroll} px wide on a ${r.vw} px screen: ${r.wide.join("; ")}`);
  assert.deepEqual(r.shownHidden, [], `${label}: hidden elements are shown`);
}

async function openMenuItem(page, row, label) {
  await row.locator(".row-menu > button").click();
  await row.locator(".menu-items button", { hasText: label }).click();
}

function appRow(page, ns) {
  return page.locator(`#apps-table tr[data-namespace="${ns}"]:not(.extra)`);
}
function appExtra(page, ns) {
  return page.locator(`#apps-table tr.extra[data-namespace="${ns}"]`);
}

async function confirm(page) {
  const dlg = page.locator("#confirm-dialog");
  await dlg.waitFor({ state: "visible", timeout: TIMEOUT });
  await page.locator("#confirm-ok").click();
}

async function installLocal(page, path, namespace = "") {
  const form = page.locator("#install-form");
  await form.locator("input[value=local]").check();
  await form.locator("input[name=path]").fill(path);
  await form.locator("input[name=namespace]").fill(namespace);
  await form.locator("button[type=submit]").click();
}

// Packs a copy of the notes app at the given version into the release folder.
async function publishNotes(releaseDir, hostUrl, version) {
  const work = mkdtempSync(join(tmpdir(), "palimor-e2e-notes-"));
  cpSync(notesDir, work, { recursive: true });
  const manifest = JSON.parse(readFileSync(join(work, "app.json"), "utf8"));
  manifest.appVersion = version;
  writeFileSync(join(work, "app.json"), JSON.stringify(manifest, null, 2));
  await run(join(root, "scripts/package-app"), [work, "-u", `${hostUrl}/notes`, "-o", join(releaseDir, "notes"), "-n", `notes ${version}`]);
  rmSync(work, { recursive: true, force: true });
}

const steps = new Steps(outDir);
const browser = await chromium.launch({
  executablePath: chromiumPath,
  headless: true,
  args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
});
const hosts = [];

try {
  await singleNodeFlow();
  await clusterFlow();
} finally {
  await browser.close().catch(() => {});
  for (const h of hosts) await h.close().catch(() => {});
  for (const n of nodes) await n.stop().catch(() => {});
  if (steps.failed === 0) for (const n of nodes) n.cleanup();
  rmSync(scratch, { recursive: true, force: true });
}

// Two screenshots illustrate the README; refreshed only on request, so that a
// test run leaves the work tree alone.
if (steps.failed === 0 && process.env.E2E_UPDATE_DOCS === "1") {
  await ensureDir(join(root, "docs"));
  for (const name of ["apps", "apps-phone", "overview-phone", "cluster-joined", "cluster-joined-phone"]) {
    if (existsSync(join(outDir, `${name}.png`))) copyFileSync(join(outDir, `${name}.png`), join(root, "docs", `${name}.png`));
  }
}

console.log(`screenshots and logs: ${outDir}`);
console.log(`${steps.passed} passed, ${steps.failed} failed, ${steps.skipped} skipped`);
process.exit(steps.failed === 0 ? 0 : 1);

async function singleNodeFlow() {
  const releaseDir = mkdtempSync(join(tmpdir(), "palimor-e2e-releases-"));
  const host = await startStaticHost(releaseDir);
  hosts.push(host);
  // The self-update channel points at a closed port: the console must say why
  // the check failed.
  const a = new ServerNode("single", bin, outDir, { PALIMOR_UPDATE_URL: "http://127.0.0.1:9/server/latest.json" });
  nodes.push(a);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.setDefaultTimeout(TIMEOUT);
  const step = steps.flow("single", page);
  let noteId;

  await step("prepare a node with the admin app and no account", () => nodeWithAdminAppOnly(a));

  await step("the site root opens the admin console's first-run form", async () => {
    await page.goto(`${a.url}/`);
    await page.locator("#first-run-form").waitFor();
    assert.match(page.url(), /\/apps\/system\/$/);
    await shot(page, "first-run");
  });

  await step("first-run refuses differing passwords, then creates the account and logs in", async () => {
    const f = page.locator("#first-run-form");
    await f.locator("input[name=username]").fill("admin");
    await f.locator("input[name=password]").fill("correct horse");
    await f.locator("input[name=confirm]").fill("something else");
    await f.locator("button[type=submit]").click();
    await expectText(f.locator(".status.error"), "The two passwords differ.");
    await f.locator("input[name=confirm]").fill("correct horse");
    await f.locator("button[type=submit]").click();
    await expectText(page.locator("#who-name"), "Signed in as admin");
    await expectText(page.locator("#whoami"), "admin");
  });

  await step("logout, a wrong password is refused in words, the right one logs in", async () => {
    await page.locator("#logout").click();
    await page.locator("#login-form").waitFor();
    const me = await page.request.get(`${a.url}/api/auth/me`);
    assert.equal(me.status(), 401);
    const f = page.locator("#login-form");
    await f.locator("input[name=username]").fill("admin");
    await f.locator("input[name=password]").fill("wrong");
    await f.locator("button[type=submit]").click();
    const e = await expectError(f.locator(".status"), "Wrong username or password.");
    assert.equal(e.tech, "invalid credentials (HTTP 401)");
    await login(page, "admin", "correct horse");
  });

  await step("install examples/notes from its folder", async () => {
    await page.goto(`${a.url}/apps/system/#/apps`);
    await appRow(page, "system").waitFor();
    await installLocal(page, notesDir);
    await expectText(page.locator("#install-form .status.ok"), "Installed notes 1.0.0 as notes");
    await expectText(appRow(page, "notes"), "1.0.0");
    await expectText(appRow(page, "notes"), "items, tags");
    await shot(page, "apps");
  });

  await step("install refusals are plain sentences; the server's words are folded and show no server path", async () => {
    const noManifest = mkdtempSync(join(tmpdir(), "palimor-e2e-nomanifest-"));
    writeFileSync(join(noManifest, "README.md"), "not an app\n");
    const missing = join(root, "does-not-exist");
    const cases = [
      { path: "", ns: "", want: "Enter the folder on the server that holds the app.", tech: "source.path is required for local source (HTTP 400)" },
      { path: notesDir, ns: "", want: "An app is already installed as notes.", tech: "app with namespace notes already exists (HTTP 400)" },
      { path: notesDir, ns: "Bad_Name", want: "That namespace cannot be used", tech: 'invalid namespace "bad_name" (HTTP 400)' },
      { path: missing, ns: "x", want: `There is no folder ${missing} on the server.` },
      { path: noManifest, ns: "y", want: "No app.json in that folder — pick the folder that contains it." },
    ];
    try {
      for (const c of cases) {
        await installLocal(page, c.path, c.ns);
        const e = await expectError(page.locator("#install-form .status"), c.want);
        assert.equal(e.detailsOpen, false, "details start folded");
        if (c.tech) assert.equal(e.tech, c.tech);
        // Only the path that was typed may show; staging folders of the server never.
        for (const p of e.tech.match(/(?<![…\w.])\/[^\s"'():,;]+/g) || []) assert.ok(c.path && p.startsWith(c.path), `server path shown: ${e.tech}`);
      }
    } finally {
      rmSync(noManifest, { recursive: true, force: true });
    }
  });

  await step("a relative folder path is refused in the form, before the server sees it", async () => {
    await installLocal(page, "examples/notes", "relative");
    await expectError(page.locator("#install-form .status"), 'Enter an absolute path, starting with "/"');
    assert.equal(await page.locator("#install-form input[name=path]").getAttribute("aria-invalid"), "true");
    const list = await (await page.request.get(`${a.url}/api/admin/apps`)).json();
    assert.ok(!list.some((x) => x.namespace === "relative"));
  });

  await step("a folder install offers no update actions; uninstall sits in the row menu", async () => {
    const row = appRow(page, "notes");
    assert.equal(await row.locator("button", { hasText: "Check for update" }).count(), 0);
    assert.equal(await row.locator("button", { hasText: "Update now" }).count(), 0);
    assert.equal(await row.locator(".menu-items button", { hasText: "Uninstall" }).isVisible(), false);
    await row.locator(".row-menu > button").click();
    assert.equal(await row.locator(".menu-items button", { hasText: "Uninstall" }).isVisible(), true);
    await page.keyboard.press("Escape");
    await row.locator(".menu-items").waitFor({ state: "hidden" });
  });

  await step("uninstalling the console itself needs its namespace typed", async () => {
    await openMenuItem(page, appRow(page, "system"), "Uninstall");
    const ok = page.locator("#confirm-ok");
    await page.locator("#confirm-type").waitFor();
    assert.equal(await ok.isDisabled(), true);
    await page.locator("#confirm-type").fill("systen");
    assert.equal(await ok.isDisabled(), true);
    await page.locator("#confirm-type").fill("system");
    assert.equal(await ok.isDisabled(), false);
    await page.locator("#confirm-cancel").click();
    await page.locator("#confirm-dialog").waitFor({ state: "hidden" });
    assert.equal((await page.request.get(`${a.url}/api/admin/apps/system`)).status(), 200);
    // Other apps ask without it.
    await openMenuItem(page, appRow(page, "notes"), "Uninstall");
    assert.equal(await page.locator("#confirm-type").isVisible(), false);
    await page.locator("#confirm-cancel").click();
  });

  await step("phone size: every page fits 360 and 390 px, hidden controls stay hidden, every action is reachable", async () => {
    const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const pp = await phone.newPage();
    pp.setDefaultTimeout(TIMEOUT);
    try {
      await pp.request.post(`${a.url}/api/auth/login`, { data: { username: "admin", password: "correct horse" } });
      const pages = [["overview", "#tile-apps"], ["apps", "#apps-table tbody tr"], ["accounts", "#users-table tbody tr"], ["cluster", "#join-form"], ["update", "main h1"]];
      for (const width of [390, 360]) {
        await pp.setViewportSize({ width, height: 844 });
        for (const [view, ready] of pages) {
          await pp.goto(`${a.url}/apps/system/#/${view}`);
          await pp.locator(ready).first().waitFor();
          await checkLayout(pp, `${view} at ${width} px`);
          if (width === 390 && view === "overview") await shot(pp, "overview-phone");
        }
      }
      await pp.setViewportSize({ width: 390, height: 844 });
      // The top bar folds into a menu that opens and leads to each section.
      await pp.goto(`${a.url}/apps/system/#/overview`);
      const nav = pp.locator("#nav a", { hasText: "Apps" });
      assert.equal(await nav.isVisible(), false);
      await pp.locator("#menu-toggle").click();
      assert.equal(await pp.locator("#menu-toggle").getAttribute("aria-expanded"), "true");
      await checkLayout(pp, "open menu");
      assert.equal(await pp.locator("#logout").isVisible(), true);
      await nav.click();
      await appRow(pp, "notes").waitFor();
      assert.equal(await nav.isVisible(), false, "the menu closes after a choice");
      // App rows are cards: the row menu and its Uninstall lie inside the screen.
      const row = appRow(pp, "notes");
      await row.locator(".row-menu > button").click();
      const un = row.locator(".menu-items button", { hasText: "Uninstall" });
      const box = await un.boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `Uninstall at ${JSON.stringify(box)}`);
      assert.ok(box.height < 60);
      await checkLayout(pp, "apps with the row menu open");
      await pp.keyboard.press("Escape");
      await shot(pp, "apps-phone");
    } finally {
      await phone.close();
    }
  });

  await step("section titles, aria-current and the skip link", async () => {
    for (const [view, title] of [["apps", "Apps"], ["accounts", "Accounts"], ["cluster", "Cluster"], ["overview", "Overview"]]) {
      await page.goto(`${a.url}/apps/system/#/${view}`);
      await until(`title ${title}`, async () => (await page.title()) === `${title} · Palimor admin`);
      assert.deepEqual(await page.locator("#nav a[aria-current=page]").allInnerTexts(), [title]);
    }
    await page.reload();
    await page.locator("#tile-apps").waitFor();
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "skip-link");
    assert.equal(await page.locator("#skip-link").isVisible(), true);
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement.id), "main");
    assert.match(page.url(), /#\/overview$/);
  });

  await step("the notes app opens from the console and creates a note", async () => {
    await page.goto(`${a.url}/apps/system/#/apps`);
    await appRow(page, "notes").locator("a", { hasText: "Open" }).click();
    await page.waitForURL(`${a.url}/apps/notes/`);
    await expectText(page.locator("#notes"), "No notes yet.");
    const f = page.locator("#new-note");
    await f.locator("input[name=title]").fill("First note");
    await f.locator("textarea[name=body]").fill("hello from the browser");
    await f.locator("button[type=submit]").click();
    await expectText(page.locator("#notes"), "First note");
    noteId = await page.locator("#notes li").first().getAttribute("data-id");
    assert.match(noteId, /^[0-9a-f-]{36}$/);
  });

  await step("the created note is a record of the API", async () => {
    const token = await appToken(context, a, "notes");
    const res = await page.request.get(`${a.url}/api/db/notes/items/${noteId}`, { headers: { "X-App-Token": token } });
    assert.equal(res.status(), 200);
    const rec = await res.json();
    assert.deepEqual(rec.data, { title: "First note", body: "hello from the browser", pinned: false });
    assert.equal(rec.metadata.schemaVersion, "1.0.0");
  });

  await step("the overview shows the server's version, uptime, disk used and record counts", async () => {
    await page.goto(`${a.url}/apps/system/#/overview`);
    assert.match(await textOf(page.locator("#tile-version .v")), /^\d+\.\d+/);
    assert.match(await textOf(page.locator("#tile-uptime .v")), /^\d+ (s|min|h)/);
    assert.match(await textOf(page.locator("#tile-disk .v")), /^[\d.]+ (bytes|KiB|MiB|GiB)$/);
    await expectText(page.locator('#overview-apps-table tr[data-namespace="notes"]'), "items 1, tags 0");
    await expectText(page.locator("#overview-peers"), "No sync secret is set");
    await page.goBack();
    await page.locator("#notes li").first().waitFor();
  });

  await step("data browser: records newest first, schema errors next to their field, live changes, create and delete", async () => {
    await page.goto(`${a.url}/apps/system/#/data/notes/items`);
    const table = page.locator("#records-table");
    await expectText(table, noteId);
    await expectText(page.locator("#data-live"), "live");
    // A record written elsewhere arrives without a reload.
    const token = await appToken(context, a, "notes");
    const made = await page.request.post(`${a.url}/api/db/notes/items`, { headers: { "X-App-Token": token }, data: { data: { title: "From the API" } } });
    assert.equal(made.status(), 201);
    const newId = (await made.json()).id;
    await expectText(table.locator("tbody tr").first(), newId);
    // Edit: an empty title breaks the schema; the message sits under the title field.
    await table.locator(`tr[data-id="${newId}"] button`, { hasText: "Open" }).click();
    const form = page.locator("#record-form");
    await form.locator("input[name=title]").fill("");
    await form.locator("button[type=submit]").click();
    const slot = form.locator('.field-error[data-field="title"]');
    await until("the title's error", async () => (await slot.innerText()).trim() !== "");
    assert.equal(await form.locator("input[name=title]").getAttribute("aria-invalid"), "true");
    await form.locator("input[name=title]").fill("Edited in the browser");
    await form.locator("button[type=submit]").click();
    await expectText(table.locator(`tr[data-id="${newId}"]`), "Edited in the browser");
    await checkLayout(page, "data page");
    // Delete from the editor.
    await table.locator(`tr[data-id="${newId}"] button`, { hasText: "Open" }).click();
    await page.locator("#record-form button", { hasText: "Delete" }).click();
    await confirm(page);
    await until("the record gone", async () => (await table.locator(`tr[data-id="${newId}"]`).count()) === 0);
    assert.equal((await page.request.get(`${a.url}/api/db/notes/items/${newId}`, { headers: { "X-App-Token": token } })).status(), 404);
    await page.goto(`${a.url}/apps/notes/`);
    await page.locator("#notes li").first().waitFor();
  });

  await step("a tag is created and the note is edited to use it", async () => {
    const t = page.locator("#new-tag");
    await t.locator("input[name=name]").fill("work");
    await t.locator("button[type=submit]").click();
    await expectText(page.locator("#tags"), "work");
    const li = page.locator(`#notes li[data-id="${noteId}"]`);
    await li.locator("button", { hasText: "Edit" }).click();
    await li.locator("input[name=title]").fill("First note, edited");
    await li.locator("select[name=tag]").selectOption("work");
    await li.locator("button[type=submit]").click();
    await expectText(page.locator(`#notes li[data-id="${noteId}"]`), "First note, edited");
    await expectText(page.locator(`#notes li[data-id="${noteId}"]`), "#work");
    const token = await appToken(context, a, "notes");
    const rec = await (await page.request.get(`${a.url}/api/db/notes/items/${noteId}`, { headers: { "X-App-Token": token } })).json();
    assert.equal(rec.data.title, "First note, edited");
    assert.equal(rec.data.tag, "work");
    assert.equal(rec.data.body, "hello from the browser");
    await shot(page, "notes");
  });

  await step("the notes page without a session says to log in", async () => {
    const other = await browser.newContext();
    const p2 = await other.newPage();
    await p2.goto(`${a.url}/apps/notes/`);
    await expectText(p2.locator("#status.error"), "you are not logged in");
    await other.close();
  });

  await step("deleting a note asks in the page's own dialog; cancel keeps it, confirming removes the record", async () => {
    // A browser confirm() would fail the test: nothing answers it.
    page.once("dialog", (d) => d.dismiss());
    const del = page.locator(`#notes li[data-id="${noteId}"] button`, { hasText: "Delete" });
    await del.click();
    await expectText(page.locator("#confirm-dialog"), "Delete the note");
    await page.locator("#confirm-cancel").click();
    await page.locator("#confirm-dialog").waitFor({ state: "hidden" });
    assert.equal(await page.locator(`#notes li[data-id="${noteId}"]`).count(), 1);
    await del.click();
    await confirm(page);
    await expectText(page.locator("#notes"), "No notes yet.");
    const token = await appToken(context, a, "notes");
    const res = await page.request.get(`${a.url}/api/db/notes/items/${noteId}`, { headers: { "X-App-Token": token } });
    assert.equal(res.status(), 404);
    assert.equal((await res.json()).error, "record not found");
  });

  await step("a remote release installs with progress shown, then updates to a newer version", async () => {
    await publishNotes(releaseDir, host.url, "1.0.0");
    host.delays.set("/notes/notes-1.0.0.tar.gz", 1500);
    await page.goto(`${a.url}/apps/system/#/apps`);
    await appRow(page, "system").waitFor();
    const form = page.locator("#install-form");
    await form.locator("input[value=remote]").check();
    await form.locator("input[name=url]").fill(`${host.url}/notes/latest.json`);
    await form.locator("input[name=namespace]").fill("notes-remote");
    await form.locator("button[type=submit]").click();
    await expectText(form.locator(".status.busy"), "Installing from");
    assert.equal(await form.locator("button[type=submit]").isDisabled(), true);
    await expectText(appRow(page, "notes-remote"), "1.0.0");

    const updateNow = appRow(page, "notes-remote").locator("button", { hasText: "Update now" });
    assert.equal(await updateNow.isVisible(), false, "no update is offered before a check");
    await appRow(page, "notes-remote").locator("button", { hasText: "Check for update" }).click();
    await expectText(appExtra(page, "notes-remote").locator(".status.ok"), "Up to date");
    assert.equal(await updateNow.isVisible(), false, "no update is offered when there is none");

    await publishNotes(releaseDir, host.url, "1.1.0");
    await appRow(page, "notes-remote").locator("button", { hasText: "Check for update" }).click();
    await expectText(appExtra(page, "notes-remote").locator(".status.info"), "Version 1.1.0 is available (installed: 1.0.0)");
    await appRow(page, "notes-remote").locator("button", { hasText: "Update now" }).click();
    await confirm(page);
    await expectText(page.locator("#apps-table ~ .status.ok"), "Updated notes-remote to version 1.1.0");
    await expectText(appRow(page, "notes-remote"), "1.1.0");
  });

  await step("uninstalling asks first and removes the apps; its success notice fades while an error stays", async () => {
    await installLocal(page, "relative/path", "");
    const installStatus = page.locator("#install-form .status");
    await expectError(installStatus, "Enter an absolute path");
    for (const ns of ["notes", "notes-remote"]) {
      await openMenuItem(page, appRow(page, ns), "Uninstall");
      await confirm(page);
      await until(`${ns} gone`, async () => (await appRow(page, ns).count()) === 0);
    }
    const list = await (await page.request.get(`${a.url}/api/admin/apps`)).json();
    assert.deepEqual(list.map((x) => x.namespace), ["system"]);
    const ok = page.locator("#apps-table ~ .status");
    await expectText(ok, "Uninstalled notes-remote.");
    await until("the success notice to fade", async () => (await ok.innerText()).trim() === "", 20000);
    assert.equal(await installStatus.locator(".plain").isVisible(), true, "the error is still shown");
    await installStatus.locator("button.dismiss").click();
    assert.equal((await installStatus.innerText()).trim(), "");
  });

  await step("accounts: the console's own rules first, then create one; a duplicate is refused in words", async () => {
    await page.goto(`${a.url}/apps/system/#/accounts`);
    const f = page.locator("#create-user-form");
    const cases = [
      ["second user", "pw-second", "A username may only hold letters, digits, dots, dashes and underscores."],
      ["second", "short", "The password needs at least 8 characters."],
    ];
    for (const [u, pw, want] of cases) {
      await f.locator("input[name=username]").fill(u);
      await f.locator("input[name=password]").fill(pw);
      await f.locator("input[name=confirm]").fill(pw);
      await f.locator("button[type=submit]").click();
      await expectError(f.locator(".status"), want);
    }
    const users = await (await page.request.get(`${a.url}/api/users`)).json();
    assert.deepEqual(users.users.map((x) => x.username), ["admin"], "nothing was sent");
    for (const [want, cls] of [["Created second", ".status.ok"], ["There is already an account with that username.", ".status.error"]]) {
      await f.locator("input[name=username]").fill("second");
      await f.locator("input[name=password]").fill("pw-second");
      await f.locator("input[name=confirm]").fill("pw-second");
      await f.locator("button[type=submit]").click();
      await expectText(f.locator(cls), want);
    }
    await expectText(page.locator("#users-table"), "second");
  });

  await step("roles: an admin creates a member, sets its password and role; the last admin stays", async () => {
    await page.goto(`${a.url}/apps/system/#/accounts`);
    const f = page.locator("#create-user-form");
    await f.locator("input[name=username]").fill("mia");
    await f.locator("input[name=password]").fill("pw-mia-first");
    await f.locator("input[name=confirm]").fill("pw-mia-first");
    assert.equal(await f.locator("select[name=role]").inputValue(), "member", "new accounts start as members");
    await f.locator("button[type=submit]").click();
    await expectText(f.locator(".status.ok"), "Created mia (member)");
    const row = page.locator('#users-table tr[data-username="mia"]:not(.extra)');
    await expectText(row.locator(".role"), "member");
    // The admin sets mia's password without knowing the old one.
    await openMenuItem(page, row, "Set password");
    const extra = page.locator('#users-table tr.extra[data-username="mia"]');
    await extra.locator("input[name=password]").fill("pw-mia-second");
    await extra.locator("input[name=confirm]").fill("pw-mia-second");
    await extra.locator("button[type=submit]").click();
    await expectText(extra.locator(".status.ok"), "The password of mia is set");
    // Promoted and demoted again.
    for (const [item, want] of [["Make administrator", "administrator"], ["Make member", "member"]]) {
      await openMenuItem(page, page.locator('#users-table tr[data-username="mia"]:not(.extra)'), item);
      await confirm(page);
      await expectText(page.locator('#users-table tr[data-username="mia"]:not(.extra) .role'), want);
    }
    // Demoting the only admin is refused in words.
    await openMenuItem(page, page.locator('#users-table tr[data-username="admin"]:not(.extra)'), "Make member");
    await confirm(page);
    await expectError(page.locator('#users-table tr.extra[data-username="admin"]'), "This is the last administrator");
    await checkLayout(page, "accounts with roles");
  });

  await step("roles: a member sees only the apps it may open and its own password form", async () => {
    const install = await page.request.post(`${a.url}/api/admin/apps/install`, { data: { namespace: "member-notes", source: { type: "local", path: notesDir } } });
    assert.equal(install.status(), 200, await install.text());
    const mctx = await browser.newContext({ viewport: { width: 390, height: 844 } });
    const mp = await mctx.newPage();
    mp.setDefaultTimeout(TIMEOUT);
    try {
      await mp.goto(`${a.url}/apps/system/#/apps`);
      await login(mp, "mia", "pw-mia-second");
      await expectText(mp.locator("#who-name"), "(member)");
      await expectText(mp.locator("#member-apps"), "member-notes");
      assert.equal(await mp.locator("#member-apps a", { hasText: "notes" }).getAttribute("href"), "/apps/member-notes/");
      assert.equal(await mp.locator("#apps-table, #users-table, #install-form").count(), 0);
      await mp.locator("#menu-toggle").click();
      assert.equal(await mp.locator("#nav").isVisible(), false, "no admin sections for a member");
      await mp.locator("#menu-toggle").click();
      await checkLayout(mp, "member page");
      const f = mp.locator("#own-password-form");
      const fill = async (cur, pw) => {
        await f.locator("input[name=currentPassword]").fill(cur);
        await f.locator("input[name=password]").fill(pw);
        await f.locator("input[name=confirm]").fill(pw);
        await f.locator("button[type=submit]").click();
      };
      await fill("not-it-at-all", "pw-mia-third");
      await expectError(f.locator(".status"), "The current password is not right.");
      await fill("pw-mia-second", "pw-mia-third");
      await expectText(f.locator(".status.ok"), "Your password is changed.");
      await shot(mp, "member-phone");
      const relog = await mp.request.post(`${a.url}/api/auth/login`, { data: { username: "mia", password: "pw-mia-third" } });
      assert.equal(relog.status(), 200);

      // Deleting the account ends the member's session.
      await page.goto(`${a.url}/apps/system/#/accounts`);
      await openMenuItem(page, page.locator('#users-table tr[data-username="mia"]:not(.extra)'), "Delete");
      await confirm(page);
      await until("mia gone", async () => (await page.locator('#users-table tr[data-username="mia"]').count()) === 0);
      await expectText(page.locator("#users-table ~ .status.ok"), "Deleted mia.");
      assert.equal((await mp.request.get(`${a.url}/api/auth/me`)).status(), 401);
    } finally {
      await mctx.close();
      await page.request.delete(`${a.url}/api/admin/apps/member-notes`);
    }
  });

  await step("server update: an unreachable release channel is reported; install is never offered without an update", async () => {
    await page.goto(`${a.url}/apps/system/#/update`);
    const install = page.locator("button", { hasText: "Install and restart" });
    await page.locator("button", { hasText: "Check for a server update" }).waitFor();
    assert.equal(await install.isVisible(), false);
    await page.locator("button", { hasText: "Check for a server update" }).click();
    const e = await expectError(page.locator("main .status.error").first(), "The release channel's address is not an https:// address");
    assert.match(e.tech, /\(HTTP 5\d\d\)$/);
    assert.equal(await install.isVisible(), false);
    await checkLayout(page, "update page");
    await shot(page, "update");
  });

  await step("the Server page downloads a backup of the home", async () => {
    await page.goto(`${a.url}/apps/system/#/update`);
    const btn = page.locator("#download-backup");
    await btn.waitFor();
    const [download] = await Promise.all([page.waitForEvent("download"), btn.click()]);
    assert.match(download.suggestedFilename(), /\.tar\.gz$/);
    const file = join(outDir, "backup.tar.gz");
    await download.saveAs(file);
    const bytes = readFileSync(file);
    assert.deepEqual([...bytes.subarray(0, 2)], [0x1f, 0x8b], "a gzip stream");
    await expectText(page.locator("#backup-section .status.ok"), "Backup downloaded");
    rmSync(file);
  });

  await step("a session ended elsewhere sends the console back to the login form", async () => {
    await page.goto(`${a.url}/apps/system/#/accounts`);
    await expectText(page.locator("#users-table"), "second");
    const cookies = await context.cookies(a.url);
    const token = cookies.find((c) => c.name === "palimor_session").value;
    const out = await page.request.post(`${a.url}/api/auth/logout`, { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(out.status(), 204);
    const f = page.locator("#create-user-form");
    await f.locator("input[name=username]").fill("third");
    await f.locator("input[name=password]").fill("pw-third");
    await f.locator("input[name=confirm]").fill("pw-third");
    await f.locator("button[type=submit]").click();
    await expectText(page.locator("#notices"), "Your session has ended");
    await login(page, "second", "pw-second");
    await page.locator("#logout").click();
    await page.locator("#login-form").waitFor();
    assert.equal((await page.request.get(`${a.url}/api/auth/me`)).status(), 401);
  });

  await context.close();
}

async function clusterFlow() {
  const a = new ServerNode("cluster-a", bin, outDir);
  const b = new ServerNode("cluster-b", bin, outDir);
  nodes.push(a, b);
  const ctxA = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const ctxB = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const pa = await ctxA.newPage();
  const pb = await ctxB.newPage();
  pa.setDefaultTimeout(TIMEOUT);
  pb.setDefaultTimeout(TIMEOUT);
  let current = pa;
  const step = steps.flow("cluster", () => current);
  let secret;
  let nodeIdA;
  let nodeIdB;

  await step("two nodes, each with its own account", async () => {
    await withAccount(a, "alice", "pw-alice");
    await withAccount(b, "bob", "pw-bob");
  });

  await step("node A: log in, install notes, generate the sync secret", async () => {
    await pa.goto(`${a.url}/apps/system/`);
    await login(pa, "alice", "pw-alice");
    await pa.goto(`${a.url}/apps/system/#/apps`);
    await installLocal(pa, notesDir);
    await expectText(appRow(pa, "notes"), "1.0.0");
    await pa.goto(`${a.url}/apps/system/#/cluster`);
    nodeIdA = await textOf(pa.locator("#node-id"));
    await pa.locator("#generate-secret").click();
    secret = await textOf(pa.locator("#secret-value"));
    assert.match(secret, /^[A-Za-z0-9_-]{43}$/);
  });

  await step("node A: revealing the secret needs the right password", async () => {
    await pa.reload();
    const f = pa.locator("#reveal-secret-form");
    for (const [pw, check] of [["nope", "error"], ["pw-alice", "secret"]]) {
      await f.locator("input[name=password]").fill(pw);
      await f.locator("button[type=submit]").click();
      if (check === "error") await expectError(f.locator(".status"), "That password is not right.");
      else assert.equal(await textOf(f.locator("#secret-value")), secret);
    }
    await shot(pa, "cluster-secret");
  });

  await step("node B: joining without a secret is refused in words", async () => {
    current = pb;
    await pb.goto(`${b.url}/apps/system/`);
    await login(pb, "bob", "pw-bob");
    await pb.goto(`${b.url}/apps/system/#/cluster`);
    nodeIdB = await textOf(pb.locator("#node-id"));
    const j = pb.locator("#join-form");
    await j.locator("input[name=peer]").fill(a.url);
    await j.locator("button[type=submit]").click();
    await confirm(pb);
    await expectError(j.locator(".status"), "Set the cluster's sync secret on this node first");
  });

  await step("node B: set A's secret and join through A; the console asks for a cluster account", async () => {
    const s = pb.locator("#set-secret-form");
    await s.locator("input[name=secret]").fill(secret);
    await s.locator("button[type=submit]").click();
    await expectText(pb.locator("main .status.ok"), "The sync secret is set");
    const j = pb.locator("#join-form");
    // A peer address where nothing listens.
    const closed = await freePort();
    await j.locator("input[name=peer]").fill(`http://127.0.0.1:${closed}`);
    await j.locator("input[name=address]").fill(b.url);
    await j.locator("button[type=submit]").click();
    await confirm(pb);
    const e = await expectError(j.locator(".status"), "The peer did not answer at that address — is it running and reachable from this server?");
    assert.match(e.tech, /HTTP 5\d\d/);
    await j.locator("input[name=peer]").fill(a.url);
    await j.locator("input[name=address]").fill(b.url);
    await j.locator("button[type=submit]").click();
    await confirm(pb);
    // B's accounts are replaced by A's, so bob's session ends.
    await expectText(pb.locator("#notices"), `Joined the cluster through ${a.url}`);
    await login(pb, "alice", "pw-alice");
  });

  await step("node B lists both nodes as peers", async () => {
    await open(pb, `${b.url}/apps/system/#/cluster`);
    const table = pb.locator("#peers-table");
    await expectText(table, nodeIdA);
    await expectText(table, nodeIdB);
    await expectText(table, a.url);
    await expectText(pb.locator(`#peers-table tr[data-node-id="${nodeIdB}"]`), "this node");
    await shot(pb, "cluster-joined");
    await pb.setViewportSize({ width: 390, height: 844 });
    await checkLayout(pb, "cluster page with peers");
    await shot(pb, "cluster-joined-phone");
    await pb.setViewportSize({ width: 1280, height: 900 });
  });

  await step("node A learns of B", async () => {
    current = pa;
    await until("B in A's peer list", async () => {
      await open(pa, `${a.url}/apps/system/#/cluster`);
      await pa.locator("#peers-section table, #peers-empty").first().waitFor();
      return (await pa.locator("#peers-table").innerText().catch(() => "")).includes(b.url);
    }, 30000, 1000);
  });

  await step("a note created on A shows on B", async () => {
    await pa.goto(`${a.url}/apps/notes/`);
    const f = pa.locator("#new-note");
    await f.locator("input[name=title]").fill("Replicated note");
    await f.locator("button[type=submit]").click();
    await expectText(pa.locator("#notes"), "Replicated note");
    current = pb;
    await until("the note on B", async () => {
      await open(pb, `${b.url}/apps/notes/`);
      await pb.locator("#notes li").first().waitFor();
      return (await pb.locator("#notes").innerText()).includes("Replicated note");
    }, 45000, 1000);
    await shot(pb, "notes-on-b");
  });

  await step("with the notes page open on both nodes, each shows the other's edits without a reload", async () => {
    current = pa;
    await open(pa, `${a.url}/apps/notes/`);
    for (const p of [pa, pb]) {
      await expectText(p.locator("#live"), "live");
      // A reload would drop this mark.
      await p.evaluate(() => { window.notReloaded = true; });
    }
    const f = pa.locator("#new-note");
    await f.locator("input[name=title]").fill("Live from A");
    await f.locator("button[type=submit]").click();
    current = pb;
    await expectText(pb.locator("#notes"), "Live from A");
    const id = await pb.locator("#notes li", { hasText: "Live from A" }).getAttribute("data-id");
    const li = pb.locator(`#notes li[data-id="${id}"]`);
    await li.locator("button", { hasText: "Edit" }).click();
    await li.locator("input[name=title]").fill("Edited on B");
    await li.locator("button[type=submit]").click();
    current = pa;
    await expectText(pa.locator(`#notes li[data-id="${id}"]`), "Edited on B");
    for (const p of [pa, pb]) assert.equal(await p.evaluate(() => window.notReloaded), true, "the page was not reloaded");
  });

  await step("node A's cluster page shows B reachable, then failing in plain words once B is stopped", async () => {
    current = pa;
    await open(pa, `${a.url}/apps/system/#/cluster`);
    const state = pa.locator(`#peers-table tr[data-node-id="${nodeIdB}"] .peer-state`);
    const refreshUntil = async (what, word, timeout) => until(what, async () => {
      await pa.locator("#refresh-peers").click();
      await pa.locator("#refresh-peers:not([disabled])").waitFor();
      return (await state.innerText()).includes(word);
    }, timeout, 500);
    await refreshUntil("B reachable", "reachable", 30000);
    await b.stop();
    await refreshUntil("B failing", "failing", 60000);
    await expectText(state, "It does not answer — is it running and reachable from this server?");
    await shot(pa, "cluster-peer-failing");
    await open(pa, `${a.url}/apps/system/#/overview`);
    await expectText(pa.locator(`#overview-peers-table tr[data-node-id="${nodeIdB}"]`), "failing");
  });

  await step("node A removes B from its peers after confirming", async () => {
    current = pa;
    await open(pa, `${a.url}/apps/system/#/cluster`);
    const row = pa.locator(`#peers-table tr[data-node-id="${nodeIdB}"]`);
    await row.locator("button", { hasText: "Remove" }).click();
    await confirm(pa);
    await expectText(pa.locator("main > .status.ok"), `Removed peer ${nodeIdB}`);
    assert.equal(await pa.locator(`#peers-table tr[data-node-id="${nodeIdB}"]`).count(), 0);
  });

  await ctxA.close();
  await ctxB.close();
}
