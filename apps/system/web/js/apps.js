import { get, post, del, seg } from "./api.js";
import { h, section, statusLine, withBusy, confirmDialog, field } from "./ui.js";

export function render(root, ctx) {
  const listStatus = statusLine();
  const tbody = h("tbody");
  const table = h("table", { class: "list", id: "apps-table" },
    h("thead", {}, h("tr", {}, ["Namespace", "App", "Version", "Collections", "Source", ""].map((t) => h("th", {}, t)))),
    tbody);

  // message: what the last action did, shown once the list is fresh.
  async function load(message) {
    listStatus.busy("Loading installed apps…");
    try {
      const apps = await get("/api/admin/apps");
      if (message) listStatus.ok(message);
      else listStatus.clear();
      tbody.replaceChildren();
      if (apps.length === 0) tbody.append(h("tr", {}, h("td", { colspan: 6, class: "muted" }, "No apps are installed.")));
      for (const app of apps) tbody.append(...appRows(app, load));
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

function sourceText(src) {
  if (!src) return "unknown";
  if (src.type === "local") return `local folder ${src.path || ""}`;
  return `release ${src.url || ""}`;
}

function appRows(app, reload) {
  const ns = app.namespace;
  const status = statusLine();
  const detail = h("div", { class: "detail" });
  const checkBtn = h("button", { type: "button", class: "secondary", onclick: check }, "Check for update");
  const applyBtn = h("button", { type: "button", class: "secondary", onclick: apply }, "Update now");
  const removeBtn = h("button", { type: "button", class: "danger", onclick: uninstall }, "Uninstall");
  const makeDefault = h("input", { type: "checkbox", name: "default" });
  const actions = h("div", { class: "row-actions" },
    app.hasFrontend ? h("a", { class: "button", href: `/apps/${seg(ns)}/`, target: "_top" }, "Open") : null,
    checkBtn,
    applyBtn,
    app.default ? null : h("label", { class: "inline" }, makeDefault, " make default on update"),
    removeBtn);

  const row = h("tr", { dataset: { namespace: ns } },
    h("td", {}, h("strong", { class: "mono" }, ns), app.default ? h("span", { class: "badge" }, "default") : null),
    h("td", {}, app.name, app.hasFrontend ? null : h("div", { class: "muted small" }, "no frontend")),
    h("td", { class: "version" }, app.appVersion, app.schemaVersion ? h("div", { class: "muted small" }, `schemas ${app.schemaVersion}`) : null),
    h("td", {}, (app.collections || []).join(", ") || h("span", { class: "muted" }, "none")),
    h("td", { class: "small" }, sourceText(app.source)),
    h("td", {}, actions));
  const extra = h("tr", { class: "extra", dataset: { namespace: ns } }, h("td", { colspan: 6 }, detail, status.el));

  async function check() {
    detail.replaceChildren();
    const r = await withBusy(checkBtn, status, `Asking the release channel about ${ns}…`, () => get(`/api/admin/apps/${seg(ns)}/update/status`));
    if (!r.ok) return;
    const s = r.value;
    if (s.updateAvailable) {
      status.info(`Version ${s.availableVersion} is available (installed: ${s.currentVersion}).`);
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
    const r = await withBusy([applyBtn, checkBtn, removeBtn], status, `Updating ${ns}…`, () => post(`/api/admin/apps/${seg(ns)}/update/apply`, body));
    if (r.ok) reload(`Updated ${ns} to version ${r.value.appVersion}.`);
  }

  async function uninstall() {
    const warn = ns === "system" ? " This is the admin console you are using; without it the server can only be managed through the API." : "";
    const ok = await confirmDialog({
      title: `Uninstall ${ns}?`,
      text: [`The app's files and schemas are removed on every node of the cluster. Its records stay on disk and come back if it is installed again under the same namespace.${warn}`],
      ok: "Uninstall",
    });
    if (!ok) return;
    const r = await withBusy([removeBtn, applyBtn, checkBtn], status, `Uninstalling ${ns}…`, () => del(`/api/admin/apps/${seg(ns)}`));
    if (r.ok) reload(`Uninstalled ${ns}.`);
  }

  return [row, extra];
}

function installForm(reload) {
  const kindLocal = h("input", { type: "radio", name: "source-type", value: "local", checked: true });
  const kindRemote = h("input", { type: "radio", name: "source-type", value: "remote" });
  const path = h("input", { name: "path", placeholder: "/srv/apps/notes", class: "wide" });
  const url = h("input", { name: "url", inputmode: "url", placeholder: "https://host/apps/notes/latest.json", class: "wide" });
  const namespace = h("input", { name: "namespace", placeholder: "taken from the app when empty" });
  const isDefault = h("input", { type: "checkbox", name: "default" });
  const submit = h("button", { type: "submit" }, "Install");
  const status = statusLine();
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
    const body = { namespace: namespace.value.trim(), source };
    if (isDefault.checked) body.default = true;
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
