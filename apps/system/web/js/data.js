// The data browser: an app's records, newest first, with live changes.
import { get, post, put, del, seg, ApiError } from "./api.js";
import { h, section, statusLine, withBusy, confirmDialog, field, formatTime, probe } from "./ui.js";

const PAGE = 20;

// The browser needs the change feed and the paged lists that come with it.
export async function available(ctx) {
  const [feed, token] = await Promise.all([probe("GET", `/api/changes/${seg(ctx.ownNamespace)}`), probe("GET", `/api/admin/apps/${seg(ctx.ownNamespace)}/token`)]);
  return feed && token;
}

// Records are read as the app reads them, with its token.
const tokens = new Map();
async function appHeaders(ns) {
  if (!tokens.has(ns)) tokens.set(ns, get(`/api/admin/apps/${seg(ns)}/token`).then((r) => r.token));
  try {
    return { "X-App-Token": await tokens.get(ns) };
  } catch (err) {
    tokens.delete(ns);
    throw err;
  }
}

// Reads the event stream with fetch, since the token goes in a header.
function follow(ns, coll, onOpen, onChange, onEnd) {
  const stop = new AbortController();
  (async () => {
    const headers = { ...(await appHeaders(ns)), Accept: "text/event-stream" };
    const res = await fetch(`/api/changes/${seg(ns)}?collection=${encodeURIComponent(coll)}`, { headers, credentials: "same-origin", cache: "no-store", signal: stop.signal });
    if (!res.ok || !res.body) throw new Error(`HTTP ${res.status}`);
    onOpen();
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    let buf = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      buf += value;
      let cut;
      while ((cut = buf.indexOf("\n\n")) >= 0) {
        const block = buf.slice(0, cut);
        buf = buf.slice(cut + 2);
        let event = "message";
        const data = [];
        for (const line of block.split("\n")) {
          if (line.startsWith("event:")) event = line.slice(6).trim();
          else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
        }
        if (event === "change" && data.length) onChange(data.join("\n"));
      }
    }
    onEnd(null);
  })().catch((err) => {
    if (!stop.signal.aborted) onEnd(err);
  });
  return { close: () => stop.abort() };
}

// "schema validation failed: title: Invalid type… (root): body is required"
// → [{field: "title", text: "Invalid type…"}, {field: "body", text: "body is required"}]
export function validationErrors(message) {
  const prefix = "schema validation failed: ";
  if (!message.startsWith(prefix)) return [];
  const rest = message.slice(prefix.length);
  const heads = [...rest.matchAll(/(?:^|\s)(\(root\)|[A-Za-z0-9_$\-]+(?:\.[A-Za-z0-9_$\-]+)*): /g)];
  return heads.map((m, i) => {
    const start = m.index + m[0].length;
    const end = i + 1 < heads.length ? heads[i + 1].index : rest.length;
    const text = rest.slice(start, end).trim();
    let name = m[1];
    if (name === "(root)") name = (text.match(/^(\S+) is required/) || [])[1] || "";
    return { field: name.split(".")[0], text };
  });
}

function recordsPath(ns, coll) {
  return `/api/db/${seg(ns)}/${seg(coll)}`;
}

export async function render(root, ctx, _message, args = []) {
  const pickStatus = statusLine();
  const appSel = h("select", { name: "app", id: "data-app" });
  const collSel = h("select", { name: "collection", id: "data-collection" });
  const live = h("span", { class: "live muted", id: "data-live" });
  const listBox = h("div", { id: "data-list" });
  const editorBox = h("div", { id: "data-editor" });
  root.append(
    h("h1", {}, "Data"),
    section("Collection", h("div", { class: "actions" }, field("App", appSel), field("Collection", collSel)), live, pickStatus.el),
    section("Records", listBox),
    editorBox,
  );

  let apps = [];
  try {
    apps = (await get("/api/admin/apps")).filter((a) => (a.collections || []).length > 0);
  } catch (err) {
    return pickStatus.error(err);
  }
  if (apps.length === 0) {
    pickStatus.info("No installed app has collections.");
    return;
  }
  const [wantNs, wantColl] = args;
  appSel.replaceChildren(...apps.map((a) => h("option", { value: a.namespace }, a.namespace)));
  appSel.value = apps.some((a) => a.namespace === wantNs) ? wantNs : apps[0].namespace;
  const fillCollections = (pref) => {
    const app = apps.find((a) => a.namespace === appSel.value);
    collSel.replaceChildren(...app.collections.map((c) => h("option", { value: c }, c)));
    collSel.value = app.collections.includes(pref) ? pref : app.collections[0];
  };
  fillCollections(wantColl);

  let feed = null;
  const closeFeed = () => {
    if (feed) feed.close();
    feed = null;
  };
  // The view is gone once the router replaced main's children.
  const gone = () => !root.contains(listBox);
  const pick = () => {
    const hash = `#/data/${seg(appSel.value)}/${seg(collSel.value)}`;
    if (location.hash !== hash) history.replaceState(null, "", hash);
    show();
  };
  appSel.addEventListener("change", () => {
    fillCollections();
    pick();
  });
  collSel.addEventListener("change", pick);

  function show() {
    closeFeed();
    editorBox.replaceChildren();
    const ns = appSel.value;
    const coll = collSel.value;
    const listStatus = statusLine();
    const tbody = h("tbody");
    const table = h("table", { class: "list cards", id: "records-table" },
      h("thead", {}, h("tr", {}, ["Id", "Created", "Updated", "Data", ""].map((t) => h("th", {}, t)))), tbody);
    const newBtn = h("button", { type: "button", id: "new-record" }, "New record");
    const nextBtn = h("button", { type: "button", class: "secondary", hidden: true }, "Older records");
    const firstBtn = h("button", { type: "button", class: "secondary", hidden: true }, "Newest");
    listBox.replaceChildren(h("div", { class: "actions" }, newBtn), table, h("div", { class: "pager" }, firstBtn, nextBtn), listStatus.el);
    const shown = new Map();

    async function page(cursor) {
      const q = new URLSearchParams({ limit: String(PAGE), sort: "-createdAt" });
      if (cursor) q.set("cursor", cursor);
      const r = await withBusy([nextBtn, firstBtn], listStatus, "Loading records…", async () => get(`${recordsPath(ns, coll)}?${q}`, { headers: await appHeaders(ns) }));
      if (!r.ok) return;
      const recs = Array.isArray(r.value) ? r.value : r.value.records || [];
      shown.clear();
      tbody.replaceChildren(...recs.map((rec) => recordRow(rec)));
      if (recs.length === 0) tbody.append(h("tr", {}, h("td", { colspan: 5, class: "muted" }, "No records.")));
      nextBtn.hidden = !r.value.next;
      nextBtn.onclick = () => page(r.value.next);
      firstBtn.hidden = !cursor;
      firstBtn.onclick = () => page();
    }

    function recordRow(rec) {
      const view = h("button", { type: "button", class: "secondary small", onclick: () => openEditor(rec) }, "Open");
      const row = h("tr", { dataset: { id: rec.id } },
        h("td", { class: "mono small" }, rec.id),
        h("td", { "data-label": "Created", class: "small" }, formatTime(rec.metadata && rec.metadata.createdAt)),
        h("td", { "data-label": "Updated", class: "small" }, formatTime(rec.metadata && rec.metadata.updatedAt)),
        h("td", { class: "mono small" }, summary(rec.data)),
        h("td", {}, view));
      shown.set(rec.id, row);
      return row;
    }

    function openEditor(rec) {
      editorBox.replaceChildren(editor(ns, coll, rec, async (msg) => {
        editorBox.replaceChildren();
        await page();
        if (msg) listStatus.ok(msg);
      }));
      editorBox.scrollIntoView({ block: "nearest" });
    }
    newBtn.addEventListener("click", () => openEditor(null));

    page();

    // Live changes: a new record goes on top, a changed one is redrawn,
    // a deleted one leaves.
    feed = follow(ns, coll,
      () => (live.textContent = "● live: changes appear as they happen"),
      (text) => {
        if (gone()) return closeFeed();
        let c;
        try {
          c = JSON.parse(text);
        } catch {
          return;
        }
        if (c.collection !== coll) return;
        const old = shown.get(c.id);
        const deleted = !c.record || (c.record.metadata && c.record.metadata.deletedAt);
        if (deleted) {
          if (old) old.remove();
          shown.delete(c.id);
          return;
        }
        const rec = { ...c.record, id: c.id };
        const row = recordRow(rec);
        if (old) old.replaceWith(row);
        else if (firstBtn.hidden) {
          tbody.querySelector("td[colspan]")?.parentElement.remove();
          tbody.prepend(row);
        }
      },
      (err) => {
        if (!gone()) live.textContent = err ? "Live changes are not available; reload to see new records." : "The change feed ended; reload to see new records.";
      });
  }
  pick();
}

function summary(data) {
  const t = JSON.stringify(data ?? null);
  return t.length > 80 ? `${t.slice(0, 79)}…` : t;
}

// One input per top-level key; the server's validation messages go under
// the field they name. New records are written as a JSON object.
function editor(ns, coll, rec, done) {
  const status = statusLine();
  const inputs = new Map();
  const errorSlots = new Map();
  const fields = h("div", { class: "fields" });
  const generalErrors = h("ul", { class: "field-error", id: "editor-errors" });
  let rawJson = null;

  if (rec) {
    for (const [k, v] of Object.entries(rec.data || {})) {
      let input;
      if (typeof v === "boolean") input = h("input", { type: "checkbox", name: k, checked: v });
      else if (typeof v === "number") input = h("input", { type: "number", name: k, value: String(v), step: "any" });
      else if (typeof v === "string") input = h("input", { name: k, value: v, class: "wide" });
      else input = h("textarea", { name: k, class: "json", rows: 3 }, JSON.stringify(v, null, 2));
      input.dataset.kind = typeof v === "boolean" ? "bool" : typeof v === "number" ? "number" : typeof v === "string" ? "string" : "json";
      inputs.set(k, input);
      const slot = h("span", { class: "field-error", dataset: { field: k } });
      errorSlots.set(k, slot);
      fields.append(h("label", { class: "field" }, h("span", { class: "label mono" }, k), input, slot));
    }
  } else {
    rawJson = h("textarea", { name: "data", class: "json", rows: 8 }, "{\n  \n}");
    fields.append(field("Data (a JSON object)", rawJson));
  }

  function collect() {
    if (rawJson) return JSON.parse(rawJson.value);
    const out = {};
    for (const [k, input] of inputs) {
      if (input.dataset.kind === "bool") out[k] = input.checked;
      else if (input.dataset.kind === "number") out[k] = input.value === "" ? null : Number(input.value);
      else if (input.dataset.kind === "string") out[k] = input.value;
      else out[k] = JSON.parse(input.value);
    }
    return out;
  }

  function showErrors(err) {
    for (const slot of errorSlots.values()) slot.textContent = "";
    for (const input of inputs.values()) input.removeAttribute("aria-invalid");
    generalErrors.replaceChildren();
    const list = err instanceof ApiError ? validationErrors(err.message) : [];
    if (list.length === 0) return status.error(err);
    status.error(new Error("The record does not fit the collection's schema; see the marked fields."));
    for (const e of list) {
      const slot = errorSlots.get(e.field);
      if (slot) {
        slot.textContent = e.text;
        inputs.get(e.field).setAttribute("aria-invalid", "true");
      } else generalErrors.append(h("li", {}, e.field ? h("span", { class: "mono" }, `${e.field}: `) : null, e.text));
    }
  }

  const save = h("button", { type: "submit" }, rec ? "Save" : "Create");
  const close = h("button", { type: "button", class: "secondary", onclick: () => done() }, "Close");
  const remove = rec ? h("button", { type: "button", class: "danger", onclick: onDelete }, "Delete") : null;
  const form = h("form", { id: "record-form", novalidate: true }, fields, generalErrors, h("div", { class: "actions" }, save, close, remove), status.el);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    let data;
    try {
      data = collect();
    } catch (e) {
      return status.error(new Error(`That is not valid JSON: ${e.message}`));
    }
    status.busy(rec ? "Saving…" : "Creating…");
    save.disabled = true;
    try {
      const headers = await appHeaders(ns);
      const out = rec ? await put(`${recordsPath(ns, coll)}/${seg(rec.id)}`, { data }, { headers }) : await post(recordsPath(ns, coll), { data }, { headers });
      status.clear();
      await done(rec ? `Saved ${rec.id}.` : `Created ${out && out.id ? out.id : "the record"}.`);
    } catch (err) {
      showErrors(err);
    } finally {
      save.disabled = false;
    }
  });

  async function onDelete() {
    const ok = await confirmDialog({ title: "Delete this record?", text: [`Record ${rec.id} of ${ns}/${coll} is deleted on every node.`], ok: "Delete" });
    if (!ok) return;
    const r = await withBusy([save, remove], status, "Deleting…", async () => del(`${recordsPath(ns, coll)}/${seg(rec.id)}`, { headers: await appHeaders(ns) }));
    if (r.ok) await done(`Deleted ${rec.id}.`);
  }

  return section(rec ? `Record ${rec.id}` : `New record in ${coll}`,
    rec ? h("details", { open: true }, h("summary", {}, "As stored (JSON)"), h("pre", { class: "json" }, JSON.stringify(rec, null, 2))) : null,
    form);
}
