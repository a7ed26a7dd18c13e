// The notes frontend: every read and write goes through the record API.
//
// Two credentials go with each call:
//  - the person's session, in the palimor_session cookie the browser sends by
//    itself (set when they logged in through the admin console);
//  - this app's token, which the server put in the palimor_app_token cookie when
//    it served this page, sent back in the X-App-Token header.

function cookie(name) {
  for (const part of document.cookie.split(";")) {
    const [k, ...v] = part.trim().split("=");
    if (k === name) return decodeURIComponent(v.join("="));
  }
  return "";
}

// The namespace the app was installed under: /apps/<namespace>/.
const namespace = location.pathname.split("/")[2] || cookie("palimor_app_namespace");
const base = `/api/db/${encodeURIComponent(namespace)}`;

async function call(method, path, body) {
  const headers = { "X-App-Token": cookie("palimor_app_token") };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  let res;
  try {
    res = await fetch(base + path, { method, headers, credentials: "same-origin", body: body === undefined ? undefined : JSON.stringify(body) });
  } catch (e) {
    throw new Error(`cannot reach the server (${e.message})`);
  }
  if (res.status === 204) return null;
  const data = await res.json().catch(() => null);
  if (!res.ok) {
    const msg = data && data.error ? data.error : `HTTP ${res.status}`;
    if (res.status === 401 && msg === "authentication required") throw new Error("you are not logged in: log in through the admin console, then come back");
    throw new Error(msg);
  }
  return data;
}

const statusEl = document.getElementById("status");
function showError(err) {
  statusEl.className = "error";
  statusEl.textContent = `Error: ${err.message}`;
}
function showOk(text) {
  statusEl.className = "ok";
  statusEl.textContent = text;
}

// The same modal question as the admin console's, instead of the browser's
// confirm(), which some browsers suppress and none let us style.
function ask(text, ok = "Delete") {
  const dlg = document.getElementById("confirm-dialog");
  document.getElementById("confirm-text").textContent = text;
  document.getElementById("confirm-ok").textContent = ok;
  dlg.returnValue = "";
  return new Promise((resolve) => {
    dlg.addEventListener("close", () => resolve(dlg.returnValue === "ok"), { once: true });
    dlg.showModal();
  });
}

function el(tag, props = {}, ...children) {
  const e = Object.assign(document.createElement(tag), props);
  e.append(...children.filter((c) => c !== null && c !== undefined));
  return e;
}

let tags = [];

async function loadTags() {
  const { records } = await call("GET", "/tags");
  tags = records.sort((a, b) => a.data.name.localeCompare(b.data.name));
  const list = document.getElementById("tags");
  list.replaceChildren(...tags.map((t) => {
    const remove = el("button", { type: "button", title: `Delete tag ${t.data.name}`, textContent: "×" });
    remove.addEventListener("click", () => run(async () => {
      await call("DELETE", `/tags/${t.id}`);
      await loadTags();
      showOk(`Deleted tag ${t.data.name}.`);
    }));
    return el("li", { className: "chip", style: `background:${t.data.color || "#555"}` }, t.data.name, remove);
  }));
  if (tags.length === 0) list.append(el("li", { className: "muted", textContent: "No tags yet." }));
  for (const select of document.querySelectorAll("select[name=tag]")) fillTagSelect(select, select.value);
}

function fillTagSelect(select, current) {
  select.replaceChildren(el("option", { value: "", textContent: "no tag" }), ...tags.map((t) => el("option", { value: t.data.name, textContent: t.data.name })));
  if (current && !tags.some((t) => t.data.name === current)) select.append(el("option", { value: current, textContent: current }));
  select.value = current || "";
}

async function loadNotes() {
  const { records } = await call("GET", "/items");
  // Pinned first, then the most recently changed.
  records.sort((a, b) => (b.data.pinned === true) - (a.data.pinned === true) || b.metadata.updatedAt.localeCompare(a.metadata.updatedAt));
  document.getElementById("count").textContent = `(${records.length})`;
  const list = document.getElementById("notes");
  list.replaceChildren(...records.map(noteItem));
  if (records.length === 0) list.append(el("li", { className: "muted", textContent: "No notes yet." }));
}

function noteItem(rec) {
  const li = el("li", { className: rec.data.pinned ? "pinned" : "" });
  li.dataset.id = rec.id;
  const show = () => {
    const edit = el("button", { type: "button", className: "plain", textContent: "Edit" });
    const remove = el("button", { type: "button", className: "danger", textContent: "Delete" });
    edit.addEventListener("click", () => editForm());
    remove.addEventListener("click", async () => {
      if (!(await ask(`Delete the note "${rec.data.title}"?`))) return;
      run(async () => {
        await call("DELETE", `/items/${rec.id}`);
        await loadNotes();
        showOk(`Deleted "${rec.data.title}".`);
      });
    });
    li.replaceChildren(
      el("div", { className: "note-title", textContent: (rec.data.pinned ? "📌 " : "") + rec.data.title }),
      rec.data.body ? el("div", { className: "note-body", textContent: rec.data.body }) : null,
      el("div", { className: "meta", textContent: `${rec.data.tag ? `#${rec.data.tag} · ` : ""}changed ${new Date(rec.metadata.updatedAt).toLocaleString()}` }),
      el("div", { className: "row" }, edit, remove));
  };
  const editForm = () => {
    const title = el("input", { name: "title", value: rec.data.title, required: true, maxLength: 200 });
    const body = el("textarea", { name: "body", value: rec.data.body || "", rows: 3 });
    const tag = el("select", { name: "tag" });
    fillTagSelect(tag, rec.data.tag || "");
    const pinned = el("input", { type: "checkbox", name: "pinned", checked: rec.data.pinned === true });
    const cancel = el("button", { type: "button", className: "plain", textContent: "Cancel" });
    cancel.addEventListener("click", show);
    const form = el("form", { className: "edit" }, title, body,
      el("div", { className: "row" }, tag, el("label", {}, pinned, " pinned"), el("button", { type: "submit", textContent: "Save" }), cancel));
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      run(async () => {
        // PUT merges top-level keys into the stored data.
        await call("PUT", `/items/${rec.id}`, { data: { title: title.value, body: body.value, tag: tag.value, pinned: pinned.checked } });
        await loadNotes();
        showOk(`Saved "${title.value}".`);
      });
    });
    li.replaceChildren(form);
    title.focus();
  };
  show();
  return li;
}

async function run(fn) {
  try {
    await fn();
  } catch (err) {
    showError(err);
  }
}

document.getElementById("new-note").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const f = ev.currentTarget;
  const data = { title: f.elements.title.value, body: f.elements.body.value, pinned: f.elements.pinned.checked };
  if (f.elements.tag.value) data.tag = f.elements.tag.value;
  run(async () => {
    await call("POST", "/items", { data });
    f.reset();
    await loadNotes();
    showOk(`Added "${data.title}".`);
  });
});

document.getElementById("new-tag").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const f = ev.currentTarget;
  run(async () => {
    await call("POST", "/tags", { data: { name: f.elements.name.value.trim(), color: f.elements.color.value } });
    f.elements.name.value = "";
    await loadTags();
  });
});

// ---- live changes ----
//
// The app's change feed (GET /api/changes/<namespace>) reports every change of
// a note or tag, made in this browser, another one, or on another node of the
// cluster, so the lists refresh by themselves. It is read with fetch rather
// than EventSource because the app token goes in a header.

const liveEl = document.getElementById("live");
function showLive(on) {
  liveEl.textContent = on ? "● live" : "○ reconnecting…";
  liveEl.className = on ? "live on" : "live";
}

const stale = new Set();
let refreshTimer = 0;
function changed(collection) {
  stale.add(collection);
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(refresh, 50);  // a burst of changes costs one reload
}
async function refresh() {
  // An open edit form would be replaced by the reload: wait until it is closed.
  if (document.querySelector("#notes form.edit")) {
    refreshTimer = setTimeout(refresh, 500);
    return;
  }
  const todo = new Set(stale);
  stale.clear();
  await run(async () => {
    if (todo.has("tags")) await loadTags();
    if (todo.has("items") || todo.has("tags")) await loadNotes();
  });
}

// Reads events until the stream ends; returns the id of the last one.
async function readEvents(res, last) {
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  let buf = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return last;
    buf += value;
    let end;
    while ((end = buf.indexOf("\n\n")) >= 0) {
      const block = buf.slice(0, end);
      buf = buf.slice(end + 2);
      let id = "";
      let data = "";
      for (const line of block.split("\n")) {
        if (line.startsWith("id: ")) id = line.slice(4);
        else if (line.startsWith("data: ")) data += line.slice(6);
      }
      if (!data) continue;  // a comment that keeps the connection open
      last = id;
      changed(JSON.parse(data).collection);
    }
  }
}

async function loadAll() {
  await run(async () => {
    await loadTags();
    await loadNotes();
  });
}

async function follow() {
  let last = "";  // resume token: nothing is missed across a reconnect
  let loaded = false;
  for (;;) {
    try {
      const headers = { "X-App-Token": cookie("palimor_app_token") };
      if (last) headers["Last-Event-ID"] = last;
      const res = await fetch(`/api/changes/${encodeURIComponent(namespace)}`, { headers, credentials: "same-origin", cache: "no-store" });
      if (res.status === 410) {
        // Too far behind (or the data was replaced): start over from a fresh load.
        last = "";
        continue;
      }
      if (!res.ok) {
        // Not logged in, or a server without feeds: the lists still load (and say why not).
        if (!loaded) await loadAll();
        loaded = true;
        if (res.status === 404) return;
        throw new Error(`HTTP ${res.status}`);
      }
      showLive(true);
      // Listening before loading: a change made in between is not lost.
      if (!last) await loadAll();
      loaded = true;
      last = await readEvents(res, last);
    } catch {
      // The server is away (restart, network): try again shortly.
    }
    showLive(false);
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

showLive(false);
follow();
