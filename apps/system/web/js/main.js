import { get, post, onSessionLost, ApiError } from "./api.js";
import { h, statusLine, withBusy, field, errorText } from "./ui.js";
import * as overview from "./overview.js";
import * as apps from "./apps.js";
import * as accounts from "./accounts.js";
import * as cluster from "./cluster.js";
import * as update from "./update.js";

const views = { overview, apps, accounts, cluster, update };
const main = document.getElementById("main");
const nav = document.getElementById("nav");
const who = document.getElementById("who");
const whoName = document.getElementById("who-name");

const ctx = {
  user: null,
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

function showShell() {
  nav.hidden = false;
  who.hidden = false;
  whoName.textContent = ctx.user ? `Signed in as ${ctx.user.username}` : "";
  route();
}

function hideShell() {
  nav.hidden = true;
  who.hidden = true;
  whoName.textContent = "";
}

function route() {
  if (!ctx.user) return;
  const name = (location.hash.replace(/^#\/?/, "").split("/")[0] || "overview").toLowerCase();
  const view = views[name] || overview;
  for (const a of nav.querySelectorAll("a")) a.classList.toggle("active", a.dataset.view === (views[name] ? name : "overview"));
  main.replaceChildren();
  view.render(main, ctx);
}

window.addEventListener("hashchange", route);

document.getElementById("logout").addEventListener("click", async (ev) => {
  const status = statusLine();
  document.getElementById("notices").replaceChildren(status.el);
  const r = await withBusy(ev.currentTarget, status, "Logging out…", () => post("/api/auth/logout", undefined, { sessionCheck: false }));
  if (r.ok || (r.error instanceof ApiError && r.error.status === 401)) {
    ctx.user = null;
    await showAuth("You have logged out.");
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

async function showAuth(notice) {
  ctx.user = null;
  hideShell();
  const notices = document.getElementById("notices");
  notices.replaceChildren();
  if (notice) notices.append(h("div", { class: "status info" }, notice));
  main.replaceChildren(h("p", { class: "muted" }, "Checking the server…"));
  const bootstrap = await needsBootstrap();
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
  const form = h("form", { class: "card narrow", id: "first-run-form" },
    h("h1", {}, "Welcome to Palimor"),
    h("p", {}, "This server has no accounts yet. Create the first one; it can manage everything on this server."),
    field("Username", username),
    field("Password", password),
    field("Repeat password", confirm),
    h("div", { class: "actions" }, submit),
    status.el);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (password.value !== confirm.value) {
      status.error(new Error("the two passwords differ"));
      return;
    }
    const r = await withBusy(submit, status, "Creating the account…", async () => {
      await post("/api/users", { username: username.value, password: password.value }, { sessionCheck: false });
      return post("/api/auth/login", { username: username.value, password: password.value }, { sessionCheck: false });
    });
    if (r.ok) loggedIn(r.value.user, "Account created. You are logged in.");
  });
  return form;
}

function loggedIn(user, notice) {
  ctx.user = user;
  const notices = document.getElementById("notices");
  notices.replaceChildren();
  if (notice) notices.append(h("div", { class: "status ok" }, notice));
  showShell();
}

async function start() {
  try {
    const me = await get("/api/auth/me", { sessionCheck: false });
    loggedIn(me.user);
  } catch (err) {
    if (err instanceof ApiError && err.status === 401) return showAuth();
    main.replaceChildren(h("div", { class: "status error" }, errorText(err)));
  }
}

start();
