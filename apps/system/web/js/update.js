import { get, post } from "./api.js";
import { h, section, statusLine, withBusy, confirmDialog } from "./ui.js";

export function render(root) {
  const status = statusLine();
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
    h("h1", {}, "Server update"),
    section("Release channel",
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
