import { get, post, onSessionLost, ApiError } from "./api.js";
import { h, statusLine, withBusy, field, pageNotice } from "./ui.js";
import * as overview from "./overview.js";
import * as apps from "./apps.js";
import * as data from "./data.js";
import * as accounts from "./accounts.js";
import * as cluster from "./cluster.js";
import * as update from "./update.js";
import * as member from "./member.js";

const views = { overview, apps, data, accounts, cluster, update };
const titles = { overview: "Overview", apps: "Apps", data: "Data", accounts: "Accounts", cluster: "Cluster", update: "Server", member: "Your apps" };
const main = document.getElementById("main");
const topbar = document.getElementById("topbar");
const nav = document.getElementById("nav");
const who = document.getElementById("who");
const whoName = document.getElementById("who-name");
const menuToggle = document.getElementById("menu-toggle");

// The namespace this console is installed under: /apps/<namespace>/.
const ownNamespace = decodeURIComponent(location.pathname.split("/")[2] || "system");

const ctx = {
  user: null,
  ownNamespace,
  // Accounts without a role come from servers that had none: all admins.
  get isAdmin() {
    return !ctx.user || !ctx.user.role || ctx.user.role === "admin";
  },
  // Views call this after an action that may have ended the session (a join).
  async recheckSession(notice) {
    try {
      const me = await get("/api/auth/me", { sessionCheck: false });
      ctx.user = me.user;
      showShell();
      return true;
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) {
        await showAuth(notice);
        return false;
      }
      throw err;
    }
  },
};

onSessionLost(() => {
  if (ctx.user) showAuth("Your session has ended. Please log in again.");
});

function setTitle(section) {
  document.title = section ? `${section} · Palimor admin` : "Palimor admin";
}

function setMenuOpen(open) {
  topbar.classList.toggle("open", open);
  menuToggle.setAttribute("aria-expanded", String(open));
}
menuToggle.addEventListener("click", () => setMenuOpen(!topbar.classList.contains("open")));

// The skip link must not change the hash: the hash is the router's.
document.getElementById("skip-link").addEventListener("click", (ev) => {
  ev.preventDefault();
  main.focus();
});

function showShell() {
  const admin = ctx.isAdmin;
  nav.hidden = !admin;
  who.hidden = false;
  menuToggle.hidden = false;
  whoName.textContent = ctx.user ? `Signed in as ${ctx.user.username}${admin ? "" : " (member)"}` : "";
  if (admin) {
    // The data browser comes with the change feed; older servers lack both.
    const dataLink = nav.querySelector('a[data-view="data"]');
    data.available(ctx).then((has) => (dataLink.hidden = !has));
  }
  route();
}

function hideShell() {
  nav.hidden = true;
  who.hidden = true;
  menuToggle.hidden = true;
  setMenuOpen(false);
  whoName.textContent = "";
}

function route() {
  if (!ctx.user) return;
  setMenuOpen(false);
  const parts = location.hash.replace(/^#\/?/, "").split("/");
  let name = (parts[0] || "overview").toLowerCase();
  if (!ctx.isAdmin) name = "member";
  else if (!views[name]) name = "overview";
  for (const a of nav.querySelectorAll("a")) {
    if (a.dataset.view === name) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  setTitle(titles[name]);
  main.replaceChildren();
  const view = name === "member" ? member : views[name];
  view.render(main, ctx, undefined, parts.slice(1).map((p) => decodeURIComponent(p)));
}

window.addEventListener("hashchange", route);

document.getElementById("logout").addEventListener("click", async (ev) => {
  const status = statusLine();
  document.getElementById("notices").replaceChildren(status.el);
  const r = await withBusy(ev.currentTarget, status, "Logging out…", () => post("/api/auth/logout", undefined, { sessionCheck: false }));
  if (r.ok || (r.error instanceof ApiError && r.error.status === 401)) {
    ctx.user = null;
    await showAuth("You have logged out.", "ok");
  }
});

// Login answers 409 "bootstrap required" while no account exists; an empty
// attempt tells which form to show without creating anything.
async function needsBootstrap() {
  try {
    await post("/api/auth/login", { username: "", password: "" }, { sessionCheck: false });
    return false;
  } catch (err) {
    return err instanceof ApiError && err.status === 409 && err.body && err.body.bootstrap === true;
  }
}

async function showAuth(notice, kind = "info") {
  ctx.user = null;
  hideShell();
  document.getElementById("notices").replaceChildren();
  if (notice) pageNotice(kind, notice);
  main.replaceChildren(h("p", { class: "muted" }, "Checking the server…"));
  const bootstrap = await needsBootstrap();
  setTitle(bootstrap ? "Welcome" : "Log in");
  main.replaceChildren(bootstrap ? firstRunForm() : loginForm());
}

function loginForm() {
  const username = h("input", { name: "username", autocomplete: "username", required: true, autofocus: true });
  const password = h("input", { name: "password", type: "password", autocomplete: "current-password", required: true });
  const submit = h("button", { type: "submit" }, "Log in");
  const status = statusLine();
  const form = h("form", { class: "card narrow", id: "login-form" },
    h("h1", {}, "Log in"),
    field("Username", username),
    field("Password", password),
    h("div", { class: "actions" }, submit),
    status.el);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const r = await withBusy(submit, status, "Logging in…", () =>
      post("/api/auth/login", { username: username.value, password: password.value }, { sessionCheck: false }));
    if (r.ok) return loggedIn(r.value.user);
    if (r.error instanceof ApiError && r.error.status === 409) main.replaceChildren(firstRunForm());
  });
  return form;
}

function firstRunForm() {
  const username = h("input", { name: "username", autocomplete: "username", required: true, autofocus: true });
  const password = h("input", { name: "password", type: "password", autocomplete: "new-password", required: true });
  const confirm = h("input", { name: "confirm", type: "password", autocomplete: "new-password", required: true });
  const submit = h("button", { type: "submit" }, "Create account");
  const status = statusLine();
  const form = h("form", { class: "card narrow", id: "first-run-form", novalidate: true },
    h("h1", {}, "Welcome to Palimor"),
    h("p", {}, "This server has no accounts yet. Create the first one; it can manage everything on this server."),
    field("Username", username, accounts.USERNAME_HINT),
    field("Password", password, accounts.PASSWORD_HINT),
    field("Repeat password", confirm),
    h("div", { class: "actions" }, submit),
    status.el);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const problem = accounts.credentialsProblem(username.value, password.value, confirm.value);
    if (problem) {
      status.error(new Error(problem));
      return;
    }
    const r = await withBusy(submit, status, "Creating the account…", async () => {
      await post("/api/users", { username: username.value.trim(), password: password.value }, { sessionCheck: false });
      return post("/api/auth/login", { username: username.value.trim(), password: password.value }, { sessionCheck: false });
    });
    if (r.ok) loggedIn(r.value.user, "Account created. You are logged in.");
  });
  return form;
}

function loggedIn(user, notice) {
  ctx.user = user;
  document.getElementById("notices").replaceChildren();
  if (notice) pageNotice("ok", notice);
  showShell();
}

async function start() {
  try {
    const me = await get("/api/auth/me", { sessionCheck: false });
    loggedIn(me.user);
  } catch (err) {
    if (err instanceof ApiError && err.status === 401) return showAuth();
    const s = statusLine();
    main.replaceChildren(s.el);
    s.error(err);
  }
}

start();
