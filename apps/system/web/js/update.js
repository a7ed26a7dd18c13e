import { get, post, ApiError } from "./api.js";
import { h, section, statusLine, withBusy, confirmDialog, probe, formatBytes } from "./ui.js";

// A POST-only route answers a GET with 405; a server without it with 404.
function backupSection() {
  const btn = h("button", { type: "button", id: "download-backup" }, "Download backup");
  const status = statusLine();
  const box = section("Backup",
    h("p", {}, "A compressed copy of this node's home — records, apps, accounts, cluster settings and logs — taken while the server keeps running. To restore: stop the server, unpack the copy into an empty home, start it."),
    h("div", { class: "actions" }, btn), status.el);
  box.id = "backup-section";
  box.hidden = true;
  probe("GET", "/api/admin/backup").then((has) => (box.hidden = !has));
  btn.addEventListener("click", async () => {
    btn.disabled = true;
    status.busy("Taking the backup…");
    try {
      const res = await fetch("/api/admin/backup", { method: "POST", credentials: "same-origin" });
      if (!res.ok) {
        const body = await res.json().catch(() => null);
        throw new ApiError(res.status, body && body.error ? body.error : res.statusText || "request failed", body);
      }
      const blob = await res.blob();
      const cd = res.headers.get("Content-Disposition") || "";
      const name = (cd.match(/filename="?([^";]+)"?/) || [])[1] || `palimor-backup-${new Date().toISOString().slice(0, 19).replace(/[:T]/g, "-")}.tar.gz`;
      const url = URL.createObjectURL(blob);
      const a = h("a", { href: url, download: name, hidden: true });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
      status.ok(`Backup downloaded: ${name} (${formatBytes(blob.size)}).`);
    } catch (err) {
      status.error(err instanceof TypeError ? new ApiError(0, err.message) : err);
    } finally {
      btn.disabled = false;
    }
  });
  return box;
}

function explainUpdate(err) {
  if (!(err instanceof ApiError)) return null;
  if (/unsupported protocol scheme/.test(err.message)) return "The release channel's address is not an https:// address, so it is not asked. Set PALIMOR_UPDATE_URL to an https:// release document.";
  if (/couldn't connect|could not connect|resolve host|timed out|timeout|connection refused/i.test(err.message)) return "The release channel did not answer. Check that this server can reach the internet (or its configured release address), then try again.";
  if (err.status >= 500) return "The release channel could not be read. The details say why.";
  return null;
}

export function render(root) {
  const status = statusLine({ explain: explainUpdate });
  const details = h("dl", { class: "kv", id: "update-status" });
  const checkBtn = h("button", { type: "button" }, "Check for a server update");
  const applyBtn = h("button", { type: "button", class: "danger", hidden: true }, "Install and restart");
  const applyStatus = statusLine();
  let last = null;

  checkBtn.addEventListener("click", async () => {
    details.replaceChildren();
    applyBtn.hidden = true;
    const r = await withBusy(checkBtn, status, "Asking the release channel…", () => get("/api/admin/system/update/status"));
    if (!r.ok) return;
    last = r.value;
    details.replaceChildren(
      h("dt", {}, "Running version"), h("dd", { id: "current-version" }, last.currentVersion),
      h("dt", {}, "Latest release"), h("dd", {}, last.availableVersion || "unknown"),
      last.published ? [h("dt", {}, "Published"), h("dd", {}, last.published)] : null,
      last.notes ? [h("dt", {}, "Notes"), h("dd", { class: "pre" }, last.notes)] : null,
      last.downloadUrl ? [h("dt", {}, "Archive"), h("dd", { class: "mono small" }, last.downloadUrl)] : null);
    if (last.updateAvailable) {
      status.info(`Version ${last.availableVersion} is available.`);
      applyBtn.hidden = false;
    } else {
      status.ok("The server is up to date.");
    }
  });

  applyBtn.addEventListener("click", async () => {
    const ok = await confirmDialog({
      title: `Install version ${last ? last.availableVersion : ""}?`,
      text: [
        "The server downloads the release, replaces its executable and then stops about one second later.",
        "It comes back only if a service manager restarts it (the systemd unit in deploy/ does). Requests in progress on this node may fail during the restart.",
      ],
      ok: "Install and restart",
    });
    if (!ok) return;
    const r = await withBusy([applyBtn, checkBtn], applyStatus, "Downloading and installing the update…", () => post("/api/admin/system/update/apply"));
    if (!r.ok) return;
    const res = r.value;
    const what = res.replacedBinary
      ? `Installed version ${res.availableVersion}${res.backupPath ? `; the previous executable is kept at ${res.backupPath}` : ""}.`
      : "No newer release was installed.";
    applyStatus.busy(`${what} The server is restarting; waiting for it to come back…`);
    applyBtn.hidden = true;
    checkBtn.disabled = true;
    const back = await waitForRestart();
    checkBtn.disabled = false;
    if (back) applyStatus.ok(`${what} The server is running again.`);
    else applyStatus.error(new Error(`${what} The server has not come back after two minutes; check its service manager`));
  });

  root.append(
    h("h1", {}, "Server"),
    backupSection(),
    section("Server update",
      h("p", {}, "The server can replace its own executable with a newer release. Installing one restarts the server."),
      h("div", { class: "actions" }, checkBtn), status.el, details,
      h("div", { class: "actions" }, applyBtn), applyStatus.el),
  );
}

// The process ends about a second after the reply; poll until it answers.
async function waitForRestart() {
  await sleep(2000);
  const until = Date.now() + 120000;
  while (Date.now() < until) {
    try {
      const res = await fetch("/api/auth/me", { credentials: "same-origin" });
      if (res.status === 200 || res.status === 401) return true;
    } catch {
      // still down
    }
    await sleep(2000);
  }
  return false;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
