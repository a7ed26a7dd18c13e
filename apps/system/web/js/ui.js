// Small DOM helpers shared by the views.
import { ApiError } from "./api.js";

// How long a success notice stays before it fades; errors stay until dismissed.
export const OK_NOTICE_MS = 6000;

// h("button", {class: "x", onclick: fn}, "text", child...)
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = v;
    else if (k === "dataset") Object.assign(el.dataset, v);
    else if (v === true) el.setAttribute(k, "");
    else el.setAttribute(k, String(v));
  }
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

// Absolute paths the person did not type are the server's own (staging
// folders, its home): only their last part is shown.
export function scrubPaths(text, known = []) {
  return String(text).replace(/(^|[\s"'(=:])(\/[^\s"'():,;]+)/g, (all, lead, path) => {
    if (known.some((k) => k && (path === k || path.startsWith(k.endsWith("/") ? k : `${k}/`)))) return all;
    const last = path.split("/").filter(Boolean).pop() || "";
    return `${lead}…/${last}`;
  });
}

function capitalize(s) {
  const t = String(s).trim();
  if (!t) return t;
  const first = t[0].toUpperCase() + t.slice(1);
  return /[.!?]$/.test(first) ? first : `${first}.`;
}

// The server's own words and status, as shown under "details".
export function technicalText(err, known) {
  if (err instanceof ApiError) {
    if (err.status === 0) return `could not reach the server: ${scrubPaths(err.message, known)}`;
    return `${scrubPaths(err.message, known)} (HTTP ${err.status})`;
  }
  return scrubPaths(String(err && err.message ? err.message : err), known);
}

// The words a person sees for a failed call, when no view explains it better.
export function plainText(err) {
  if (err instanceof ApiError) {
    if (err.status === 0) return "The server did not answer. Check that it is running and that this device can reach it.";
    if (err.status === 401 && err.message === "invalid credentials") return "Wrong username or password.";
    if (err.status === 403 && err.message === "admin role required") return "Only an administrator can do this.";
    if (err.status === 429) return "Too many failed attempts. Wait a moment, then try again.";
    if (err.status >= 500) return "The server could not do this. The details below say why.";
  }
  return capitalize(scrubPaths(String(err && err.message ? err.message : err)));
}

// A message line under a form or section: error, success, or in progress.
// explain(err) may turn an error into a plain sentence (or return nothing);
// known lists paths the person typed, which stay visible in the details.
export function statusLine({ explain, known } = {}) {
  const el = h("div", { class: "status", role: "status", "aria-live": "polite" });
  let timer = null;
  let fade = null;
  const stop = () => {
    if (timer) clearInterval(timer);
    if (fade) clearTimeout(fade);
    timer = fade = null;
  };
  const self = {
    el,
    clear() {
      stop();
      el.className = "status";
      el.replaceChildren();
    },
    error(err) {
      stop();
      const paths = typeof known === "function" ? known() : known || [];
      const sentence = (explain && explain(err)) || plainText(err);
      const tech = technicalText(err, paths);
      el.className = "status error";
      el.setAttribute("role", "alert");
      const dismiss = h("button", { type: "button", class: "dismiss", "aria-label": "Dismiss", title: "Dismiss", onclick: () => self.clear() }, "×");
      const showDetails = tech && tech.toLowerCase() !== sentence.toLowerCase().replace(/\.$/, "");
      el.replaceChildren(
        h("div", { class: "msg" }, h("span", { class: "plain" }, sentence),
          showDetails ? h("details", {}, h("summary", {}, "Details"), h("div", { class: "mono small tech" }, tech)) : null),
        dismiss);
    },
    ok(text) {
      stop();
      el.className = "status ok";
      el.setAttribute("role", "status");
      el.replaceChildren(text);
      fade = setTimeout(() => {
        el.classList.add("fading");
        fade = setTimeout(() => self.clear(), 700);
      }, OK_NOTICE_MS);
    },
    info(text) {
      stop();
      el.className = "status info";
      el.setAttribute("role", "status");
      el.replaceChildren(text);
    },
    busy(text) {
      stop();
      const started = Date.now();
      const secs = h("span", { class: "elapsed" });
      el.className = "status busy";
      el.setAttribute("role", "status");
      el.replaceChildren(h("span", { class: "spinner", "aria-hidden": "true" }), text, " ", secs);
      timer = setInterval(() => {
        secs.textContent = `(${Math.round((Date.now() - started) / 1000)} s)`;
      }, 1000);
    },
  };
  return self;
}

// A notice at the top of the page (after login, logout, a join).
export function pageNotice(kind, text) {
  const notices = document.getElementById("notices");
  const s = statusLine();
  notices.replaceChildren(s.el);
  if (kind === "ok") s.ok(text);
  else if (kind === "error") s.error(text instanceof Error ? text : new Error(text));
  else s.info(text);
  return s;
}

// Runs fn while the button is disabled and the status shows progress.
// Returns fn's value, or undefined after showing its error.
export async function withBusy(button, status, busyText, fn) {
  const buttons = Array.isArray(button) ? button : [button];
  buttons.forEach((b) => b && (b.disabled = true));
  status.busy(busyText);
  try {
    const v = await fn();
    status.clear();
    return { ok: true, value: v };
  } catch (err) {
    status.error(err);
    return { ok: false, error: err };
  } finally {
    buttons.forEach((b) => b && (b.disabled = false));
  }
}

// Modal confirmation; resolves true when the person chose to continue. With
// typeToConfirm the continue button waits until that word is typed.
export function confirmDialog({ title, text, ok = "Continue", typeToConfirm }) {
  const dlg = document.getElementById("confirm-dialog");
  document.getElementById("confirm-title").textContent = title;
  const body = document.getElementById("confirm-text");
  body.replaceChildren(...(Array.isArray(text) ? text : [text]).map((t) => h("p", {}, t)));
  const okBtn = document.getElementById("confirm-ok");
  okBtn.textContent = ok;
  const typeField = document.getElementById("confirm-type-field");
  const typeInput = document.getElementById("confirm-type");
  typeField.hidden = !typeToConfirm;
  typeInput.value = "";
  okBtn.disabled = Boolean(typeToConfirm);
  const onInput = () => (okBtn.disabled = typeInput.value.trim() !== typeToConfirm);
  if (typeToConfirm) {
    document.getElementById("confirm-type-word").textContent = typeToConfirm;
    typeInput.addEventListener("input", onInput);
  }
  dlg.returnValue = "";
  return new Promise((resolve) => {
    dlg.addEventListener("close", () => {
      typeInput.removeEventListener("input", onInput);
      okBtn.disabled = false;
      resolve(dlg.returnValue === "ok" && (!typeToConfirm || typeInput.value.trim() === typeToConfirm));
    }, { once: true });
    dlg.showModal();
    if (typeToConfirm) typeInput.focus();
  });
}

export function field(label, input, hint) {
  return h("label", { class: "field" }, h("span", { class: "label" }, label), input, hint ? h("span", { class: "hint" }, hint) : null);
}

export function section(title, ...children) {
  return h("section", { class: "card" }, h("h2", {}, title), ...children);
}

export function formatTime(s) {
  if (!s) return "";
  const d = new Date(s);
  return isNaN(d) ? s : d.toLocaleString();
}

export function formatBytes(n) {
  if (typeof n !== "number" || !isFinite(n)) return "unknown";
  const units = ["bytes", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${v} bytes` : `${v.toFixed(v < 10 ? 1 : 0)} ${units[i]}`;
}

export function formatDuration(seconds) {
  if (typeof seconds !== "number" || !isFinite(seconds) || seconds < 0) return "unknown";
  const s = Math.floor(seconds);
  const d = Math.floor(s / 86400);
  const hr = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d} d ${hr} h`;
  if (hr > 0) return `${hr} h ${m} min`;
  if (m > 0) return `${m} min`;
  return `${s} s`;
}

// A "More" button with a small menu of actions; items: [{label, danger, onclick}].
export function rowMenu(label, items) {
  const list = h("div", { class: "menu-items", role: "menu", hidden: true });
  const btn = h("button", { type: "button", class: "secondary small", "aria-haspopup": "menu", "aria-expanded": "false", "aria-label": label }, "More ▾");
  const close = () => {
    list.hidden = true;
    btn.setAttribute("aria-expanded", "false");
    document.removeEventListener("click", outside, true);
  };
  const outside = (ev) => {
    if (!wrap.contains(ev.target)) close();
  };
  for (const it of items) {
    list.append(h("button", { type: "button", role: "menuitem", class: it.danger ? "danger" : null, onclick: () => { close(); it.onclick(); } }, it.label));
  }
  btn.addEventListener("click", () => {
    if (!list.hidden) return close();
    list.hidden = false;
    btn.setAttribute("aria-expanded", "true");
    document.addEventListener("click", outside, true);
    list.querySelector("button")?.focus();
  });
  list.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape") {
      close();
      btn.focus();
    }
  });
  const wrap = h("div", { class: "row-menu" }, btn, list);
  return wrap;
}

// Remembers which optional server routes answered 404, so that features whose
// backend is missing stay hidden. probe() resolves true when the route exists.
const probes = new Map();
export function probe(method, path) {
  const key = `${method} ${path}`;
  if (!probes.has(key)) {
    // Only the status matters: a stream (the change feed) is cut off at once.
    const stop = new AbortController();
    probes.set(key, fetch(path, { method, credentials: "same-origin", headers: { Accept: "application/json" }, signal: stop.signal })
      .then((res) => {
        stop.abort();
        return res.status !== 404;
      })
      .catch(() => false));
  }
  return probes.get(key);
}
