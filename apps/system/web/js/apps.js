import { get, post, del, seg, ApiError } from "./api.js";
import { h, section, statusLine, withBusy, confirmDialog, field, rowMenu } from "./ui.js";
import * as data from "./data.js";

export function render(root, ctx) {
  const listStatus = statusLine();
  const tbody = h("tbody");
  const table = h("table", { class: "list cards", id: "apps-table" },
    h("thead", {}, h("tr", {}, ["Namespace", "App", "Version", "Collections", "Source", ""].map((t) => h("th", {}, t)))),
    tbody);

  // message: what the last action did, shown once the list is fresh.
  async function load(message) {
    listStatus.busy("Loading installed apps…");
    try {
      const [apps, browsable] = await Promise.all([get("/api/admin/apps"), data.available(ctx)]);
      if (message) listStatus.ok(message);
      else listStatus.clear();
      tbody.replaceChildren();
      if (apps.length === 0) tbody.append(h("tr", {}, h("td", { colspan: 6, class: "muted" }, "No apps are installed.")));
      for (const app of apps) tbody.append(...appRows(app, load, ctx, browsable));
    } catch (err) {
      listStatus.error(err);
    }
  }

  root.append(
    h("h1", {}, "Apps"),
    section("Installed apps", table, listStatus.el),
    installForm(load),
  );
  load();
}

// Where an app came from, short enough for a phone; the whole of it in the tooltip.
function sourceCell(src) {
  if (!src) return h("span", { class: "muted" }, "unknown");
  if (src.type === "local") {
    const last = (src.path || "").split("/").filter(Boolean).pop() || "";
    return h("span", { title: src.path || "" }, "folder ", h("span", { class: "mono" }, last ? `…/${last}` : ""));
  }
  let where = src.url || "";
  try {
    where = new URL(src.url).host;
  } catch {
    // not a URL: shown as it is
  }
  return h("span", { title: src.url || "" }, "release from ", h("span", { class: "mono" }, where));
}

function sourceText(src) {
  if (!src) return "unknown";
  if (src.type === "local") return `the folder ${src.path || ""}`;
  return `the release ${src.url || ""}`;
}

function appRows(app, reload, ctx, browsable) {
  const ns = app.namespace;
  const status = statusLine();
  const detail = h("div", { class: "detail" });
  // A folder install has no release channel to ask, so no update actions.
  const updatable = app.source && app.source.type !== "local";
  const checkBtn = updatable ? h("button", { type: "button", class: "secondary", onclick: check }, "Check for update") : null;
  const applyBtn = updatable ? h("button", { type: "button", class: "secondary", hidden: true, onclick: apply }, "Update now") : null;
  const makeDefault = h("input", { type: "checkbox", name: "default" });
  const defaultLabel = updatable && !app.default ? h("label", { class: "inline", hidden: true }, makeDefault, " make default on update") : null;
  const menu = rowMenu(`More actions for ${ns}`, [{ label: "Uninstall…", danger: true, onclick: uninstall }]);
  const actions = h("div", { class: "row-actions" },
    app.hasFrontend ? h("a", { class: "button", href: `/apps/${seg(ns)}/`, target: "_top" }, "Open") : null,
    checkBtn, applyBtn, defaultLabel, menu);

  const collections = app.collections || [];
  const collCell = collections.length === 0
    ? h("span", { class: "muted" }, "none")
    : collections.map((c, i) => [i ? ", " : "", browsable ? h("a", { href: `#/data/${seg(ns)}/${seg(c)}` }, c) : c]);

  const row = h("tr", { dataset: { namespace: ns } },
    h("td", {}, h("strong", { class: "mono" }, ns), app.default ? h("span", { class: "badge" }, "default") : null,
      ns === ctx.ownNamespace ? h("span", { class: "badge" }, "this console") : null),
    h("td", { "data-label": "App" }, app.name, app.hasFrontend ? null : h("div", { class: "muted small" }, "no frontend")),
    h("td", { class: "version", "data-label": "Version" }, app.appVersion, app.schemaVersion ? h("span", { class: "muted small" }, ` · schemas ${app.schemaVersion}`) : null),
    h("td", { "data-label": "Collections" }, collCell),
    h("td", { class: "small", "data-label": "Source" }, sourceCell(app.source)),
    h("td", {}, actions));
  const extra = h("tr", { class: "extra", dataset: { namespace: ns } }, h("td", { colspan: 6 }, detail, status.el));

  const busyButtons = () => [checkBtn, applyBtn, ...menu.querySelectorAll("button")];

  async function check() {
    detail.replaceChildren();
    applyBtn.hidden = true;
    if (defaultLabel) defaultLabel.hidden = true;
    const r = await withBusy(busyButtons(), status, `Asking the release channel about ${ns}…`, () => get(`/api/admin/apps/${seg(ns)}/update/status`));
    if (!r.ok) return;
    const s = r.value;
    if (s.updateAvailable) {
      status.info(`Version ${s.availableVersion} is available (installed: ${s.currentVersion}).`);
      applyBtn.hidden = false;
      if (defaultLabel) defaultLabel.hidden = false;
      detail.append(h("dl", { class: "kv" },
        s.published ? [h("dt", {}, "Published"), h("dd", {}, s.published)] : null,
        s.notes ? [h("dt", {}, "Notes"), h("dd", {}, s.notes)] : null,
        s.downloadUrl ? [h("dt", {}, "Archive"), h("dd", { class: "mono small" }, s.downloadUrl)] : null));
    } else {
      status.ok(`Up to date: installed ${s.currentVersion}, latest release ${s.availableVersion || s.currentVersion}.`);
    }
  }

  async function apply() {
    const ok = await confirmDialog({
      title: `Update ${ns}?`,
      text: ["The app is fetched again from its source and replaces the installed files. Its records stay.", `Source: ${sourceText(app.source)}`],
      ok: "Update",
    });
    if (!ok) return;
    const body = makeDefault.checked ? { default: true } : undefined;
    const r = await withBusy(busyButtons(), status, `Updating ${ns}…`, () => post(`/api/admin/apps/${seg(ns)}/update/apply`, body));
    if (r.ok) reload(`Updated ${ns} to version ${r.value.appVersion}.`);
  }

  async function uninstall() {
    const self = ns === ctx.ownNamespace;
    const text = ["The app's files and schemas are removed on every node of the cluster. Its records stay on disk and come back if it is installed again under the same namespace."];
    if (self) text.push("This is the admin console you are using. Without it the server can only be managed through its API or by installing the console again from a terminal.");
    const ok = await confirmDialog({ title: `Uninstall ${ns}?`, text, ok: "Uninstall", typeToConfirm: self ? ns : undefined });
    if (!ok) return;
    const r = await withBusy(busyButtons(), status, `Uninstalling ${ns}…`, () => del(`/api/admin/apps/${seg(ns)}`));
    if (r.ok) reload(`Uninstalled ${ns}.`);
  }

  return [row, extra];
}

// Install failures in plain words, with the likely fix.
export function explainInstall(err, { path, namespace } = {}) {
  if (!(err instanceof ApiError)) return null;
  const m = err.message;
  if (/already exists/.test(m)) {
    const taken = (m.match(/namespace (\S+) already exists/) || [])[1] || namespace;
    return `An app is already installed as ${taken || "that namespace"}. Pick another namespace, or uninstall that app first.`;
  }
  if (/invalid namespace/.test(m)) return "That namespace cannot be used: use lower-case letters, digits and hyphens, starting with a letter.";
  if (/source\.path is required/.test(m)) return "Enter the folder on the server that holds the app.";
  if (/source\.url is required/.test(m)) return "Enter the address of the app's release document.";
  if (/app\.json/.test(m) && /(no such file|not found|does not exist|missing|open|stat)/i.test(m)) return "No app.json in that folder — pick the folder that contains it.";
  if (/stat local path|no such file|does not exist/i.test(m)) return `There is no folder ${path || "at that path"} on the server. Check the path; it is a folder on the machine the server runs on.`;
  if (/not a directory/i.test(m)) return "That path is a file, not a folder. Pick the folder that contains app.json.";
  if (/permission denied/i.test(m)) return "The server may not read that folder. Check its permissions for the server's user.";
  if (/couldn't connect|could not connect|connection refused|resolve host|timed out|timeout/i.test(m)) return "The release address did not answer. Check the URL, and that this server can reach it.";
  if (/\b404\b|not found/i.test(m)) return "Nothing was found at that release address. Check the URL; it points at the release's .json document.";
  if (/schema|manifest|app\.json|invalid/i.test(m) && err.status === 400) return "The app's files are not valid. The details below say what is wrong.";
  return null;
}

function installForm(reload) {
  const kindLocal = h("input", { type: "radio", name: "source-type", value: "local", checked: true });
  const kindRemote = h("input", { type: "radio", name: "source-type", value: "remote" });
  const path = h("input", { name: "path", placeholder: "/srv/apps/notes", class: "wide", spellcheck: "false" });
  const url = h("input", { name: "url", inputmode: "url", placeholder: "https://host/apps/notes/latest.json", class: "wide" });
  const namespace = h("input", { name: "namespace", placeholder: "taken from the app when empty" });
  const isDefault = h("input", { type: "checkbox", name: "default" });
  const submit = h("button", { type: "submit" }, "Install");
  let sent = {};
  const status = statusLine({ explain: (err) => explainInstall(err, sent), known: () => [sent.path] });
  const pathField = field("Folder on the server", path, "An absolute path on the machine the server runs on, holding app.json.");
  const urlField = field("Release metadata URL", url, "The JSON document that points at the app's .tar.gz archive.");
  const sync = () => {
    pathField.hidden = !kindLocal.checked;
    urlField.hidden = !kindRemote.checked;
  };
  kindLocal.addEventListener("change", sync);
  kindRemote.addEventListener("change", sync);
  sync();

  const form = h("form", { id: "install-form" },
    h("fieldset", { class: "choice" }, h("legend", {}, "Install from"),
      h("label", { class: "inline" }, kindLocal, " a folder on the server"),
      h("label", { class: "inline" }, kindRemote, " a remote release")),
    pathField, urlField,
    field("Namespace", namespace, "Lower-case letters, digits and hyphens. Records and the address /apps/<namespace>/ use it."),
    h("label", { class: "inline" }, isDefault, " make it the default app (opened at /)"),
    h("div", { class: "actions" }, submit),
    status.el);

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const source = kindLocal.checked ? { type: "local", path: path.value.trim() } : { type: "remote", url: url.value.trim() };
    // The server would resolve a relative path against its own working folder.
    if (source.type === "local" && source.path !== "" && !source.path.startsWith("/")) {
      path.setAttribute("aria-invalid", "true");
      status.error(new Error(`Enter an absolute path, starting with "/" (for example /srv/apps/${source.path.split("/").filter(Boolean).pop() || "notes"}).`));
      path.focus();
      return;
    }
    path.removeAttribute("aria-invalid");
    const body = { namespace: namespace.value.trim(), source };
    if (isDefault.checked) body.default = true;
    sent = { path: source.path, namespace: body.namespace };
    const what = kindLocal.checked ? source.path : source.url;
    const r = await withBusy(submit, status, `Installing from ${what || "(empty)"}…`, () => post("/api/admin/apps/install", body));
    if (r.ok) {
      status.ok(`Installed ${r.value.name} ${r.value.appVersion} as ${r.value.namespace}.`);
      form.querySelectorAll("input[name=path], input[name=url], input[name=namespace]").forEach((i) => (i.value = ""));
      isDefault.checked = false;
      reload();
    }
  });
  return section("Install an app", form);
}
