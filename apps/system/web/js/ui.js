// Small DOM helpers shared by the views.
import { ApiError } from "./api.js";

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
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

// The words a person sees for a failed call.
export function errorText(err) {
  if (err instanceof ApiError) {
    if (err.status === 0) return `could not reach the server: ${err.message}`;
    return `${err.message} (HTTP ${err.status})`;
  }
  return String(err && err.message ? err.message : err);
}

// A message line under a form or section: error, success, or in progress.
export function statusLine() {
  const el = h("div", { class: "status", role: "status", "aria-live": "polite" });
  let timer = null;
  const stop = () => {
    if (timer) clearInterval(timer);
    timer = null;
  };
  return {
    el,
    clear() {
      stop();
      el.className = "status";
      el.replaceChildren();
    },
    error(err) {
      stop();
      el.className = "status error";
      el.replaceChildren(h("strong", {}, "Error: "), errorText(err));
    },
    ok(text) {
      stop();
      el.className = "status ok";
      el.replaceChildren(text);
    },
    info(text) {
      stop();
      el.className = "status info";
      el.replaceChildren(text);
    },
    busy(text) {
      stop();
      const started = Date.now();
      const secs = h("span", { class: "elapsed" });
      el.className = "status busy";
      el.replaceChildren(h("span", { class: "spinner", "aria-hidden": "true" }), text, " ", secs);
      timer = setInterval(() => {
        secs.textContent = `(${Math.round((Date.now() - started) / 1000)} s)`;
      }, 1000);
    },
  };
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

// Modal confirmation; resolves true when the person chose to continue.
export function confirmDialog({ title, text, ok = "Continue" }) {
  const dlg = document.getElementById("confirm-dialog");
  document.getElementById("confirm-title").textContent = title;
  const body = document.getElementById("confirm-text");
  body.replaceChildren(...(Array.isArray(text) ? text : [text]).map((t) => h("p", {}, t)));
  document.getElementById("confirm-ok").textContent = ok;
  dlg.returnValue = "";
  return new Promise((resolve) => {
    dlg.addEventListener("close", () => resolve(dlg.returnValue === "ok"), { once: true });
    dlg.showModal();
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
