import { get, post, put, del, seg, ApiError } from "./api.js";
import { h, section, statusLine, withBusy, field, formatTime, confirmDialog, rowMenu, probe } from "./ui.js";

// The console's own rules, stricter than the server's, so that new accounts
// are easy to type and hard to guess.
export const USERNAME_HINT = "Letters, digits, dots, dashes and underscores.";
export const PASSWORD_HINT = "At least 8 characters.";
const USERNAME_RE = /^[A-Za-z0-9._-]+$/;

export function passwordProblem(password, confirm) {
  if ([...password].length < 8) return "The password needs at least 8 characters.";
  if (confirm !== undefined && password !== confirm) return "The two passwords differ.";
  return null;
}

export function credentialsProblem(username, password, confirm) {
  const u = username.trim();
  if (u === "") return "Enter a username.";
  if (!USERNAME_RE.test(u)) return "A username may only hold letters, digits, dots, dashes and underscores.";
  return passwordProblem(password, confirm);
}

// Whether the server has per-account routes (password and role changes,
// deletion): a GET on them answers 405 or 200 then, 404 on older servers.
export function hasAccountRoutes(ctx) {
  return probe("GET", `/api/users/${seg(ctx.user.username)}`);
}

function explainAccount(err) {
  if (!(err instanceof ApiError)) return null;
  if (err.message === "username already exists") return "There is already an account with that username.";
  if (err.message === "the last admin cannot be removed") return "This is the last administrator: make another account an administrator first.";
  if (err.message === "invalid credentials") return "The current password is not right.";
  if (err.message === "role must be admin or member") return "Pick a role: administrator or member.";
  return null;
}

// Own password: the server asks for the current one.
export function ownPasswordForm(ctx) {
  const current = h("input", { name: "currentPassword", type: "password", autocomplete: "current-password", required: true });
  const password = h("input", { name: "password", type: "password", autocomplete: "new-password", required: true });
  const confirm = h("input", { name: "confirm", type: "password", autocomplete: "new-password", required: true });
  const submit = h("button", { type: "submit" }, "Change password");
  const status = statusLine({ explain: explainAccount });
  const form = h("form", { id: "own-password-form", novalidate: true },
    field("Current password", current), field("New password", password, PASSWORD_HINT), field("Repeat new password", confirm),
    h("div", { class: "actions" }, submit), status.el);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const problem = passwordProblem(password.value, confirm.value);
    if (problem) return status.error(new Error(problem));
    const r = await withBusy(submit, status, "Changing the password…", () =>
      put(`/api/users/${seg(ctx.user.username)}`, { password: password.value, currentPassword: current.value }, { sessionCheck: false }));
    if (r.ok) {
      form.reset();
      status.ok("Your password is changed. Other sessions of your account have ended.");
    }
  });
  return section("Your password", form);
}

export function render(root, ctx) {
  const listStatus = statusLine({ explain: explainAccount });
  const tbody = h("tbody");
  const headRow = h("tr", {}, h("th", {}, "Username"), h("th", {}, "Role"), h("th", {}, "Created"), h("th", {}, ""));
  const table = h("table", { class: "list cards", id: "users-table" }, h("thead", {}, headRow), tbody);
  const roles = ctx.user && typeof ctx.user.role === "string";
  const note = h("p", { class: "muted small", id: "accounts-note" });
  let manage = false;

  async function load(message) {
    listStatus.busy("Loading accounts…");
    try {
      const [r, routes] = await Promise.all([get("/api/users"), hasAccountRoutes(ctx)]);
      manage = routes;
      const users = [...(r.users || [])].sort((a, b) => a.username.localeCompare(b.username));
      tbody.replaceChildren(...users.flatMap((u) => userRows(u)));
      note.textContent = manage
        ? "Administrators manage the whole server; members open apps and change their own password. Accounts are shared by all nodes of a cluster."
        : "Every account can manage the whole server. Accounts are shared by all nodes of a cluster and cannot be deleted.";
      ownBox.replaceChildren(manage ? ownPasswordForm(ctx) : "");
      if (message) listStatus.ok(message);
      else listStatus.clear();
    } catch (err) {
      listStatus.error(err);
    }
  }

  function userRows(u) {
    const status = statusLine({ explain: explainAccount });
    const panel = h("div");
    const role = u.role || "admin";
    const isMe = u.username === ctx.user.username;
    const items = [];
    if (manage) {
      if (!isMe) items.push({ label: "Set password…", onclick: () => setPasswordPanel() });
      if (roles) items.push({ label: role === "admin" ? "Make member" : "Make administrator", onclick: () => changeRole(role === "admin" ? "member" : "admin") });
      items.push({ label: "Delete…", danger: true, onclick: remove });
    }
    const row = h("tr", { dataset: { username: u.username } },
      h("td", {}, h("strong", { class: "mono" }, u.username), isMe ? h("span", { class: "badge" }, "you") : null),
      h("td", { "data-label": "Role", class: "role" }, roles || u.role ? (role === "admin" ? "administrator" : "member") : "administrator"),
      h("td", { "data-label": "Created" }, formatTime(u.createdAt)),
      h("td", {}, items.length ? rowMenu(`Actions for ${u.username}`, items) : null));
    const extra = h("tr", { class: "extra", dataset: { username: u.username } }, h("td", { colspan: 4 }, panel, status.el));

    function setPasswordPanel() {
      const password = h("input", { name: "password", type: "password", autocomplete: "new-password" });
      const confirm = h("input", { name: "confirm", type: "password", autocomplete: "new-password" });
      const save = h("button", { type: "submit" }, "Set password");
      const cancel = h("button", { type: "button", class: "secondary", onclick: () => panel.replaceChildren() }, "Cancel");
      const form = h("form", { class: "set-password-form", novalidate: true },
        field(`New password for ${u.username}`, password, PASSWORD_HINT), field("Repeat it", confirm), h("div", { class: "actions" }, save, cancel));
      form.addEventListener("submit", async (ev) => {
        ev.preventDefault();
        const problem = passwordProblem(password.value, confirm.value);
        if (problem) return status.error(new Error(problem));
        const r = await withBusy([save, cancel], status, "Setting the password…", () => put(`/api/users/${seg(u.username)}`, { password: password.value }));
        if (r.ok) {
          panel.replaceChildren();
          status.ok(`The password of ${u.username} is set; their sessions have ended.`);
        }
      });
      panel.replaceChildren(form);
      password.focus();
    }

    async function changeRole(next) {
      const ok = await confirmDialog({
        title: next === "admin" ? `Make ${u.username} an administrator?` : `Make ${u.username} a member?`,
        text: next === "admin" ? "Administrators manage apps, accounts, the cluster and the server." : "Members open apps and change their own password, nothing else.",
        ok: next === "admin" ? "Make administrator" : "Make member",
      });
      if (!ok) return;
      const r = await withBusy([], status, "Changing the role…", () => put(`/api/users/${seg(u.username)}`, { role: next }));
      if (r.ok) {
        if (isMe) return ctx.recheckSession();
        load(`${u.username} is now ${next === "admin" ? "an administrator" : "a member"}.`);
      }
    }

    async function remove() {
      const ok = await confirmDialog({
        title: `Delete the account ${u.username}?`,
        text: [`${u.username} can no longer log in, on any node of the cluster; their sessions end now.`, isMe ? "This is your own account: you are logged out." : ""].filter(Boolean),
        ok: "Delete account",
        typeToConfirm: isMe ? u.username : undefined,
      });
      if (!ok) return;
      const r = await withBusy([], status, "Deleting the account…", () => del(`/api/users/${seg(u.username)}`, { sessionCheck: !isMe }));
      if (r.ok) {
        if (isMe) return ctx.recheckSession("Your account was deleted.");
        load(`Deleted ${u.username}.`);
      }
    }
    return [row, extra];
  }

  const username = h("input", { name: "username", autocomplete: "off", required: true, spellcheck: "false" });
  const password = h("input", { name: "password", type: "password", autocomplete: "new-password", required: true });
  const confirm = h("input", { name: "confirm", type: "password", autocomplete: "new-password", required: true });
  const role = h("select", { name: "role" }, h("option", { value: "member" }, "member: opens apps"), h("option", { value: "admin" }, "administrator: manages the server"));
  const submit = h("button", { type: "submit" }, "Create account");
  const status = statusLine({ explain: explainAccount });
  const form = h("form", { id: "create-user-form", novalidate: true },
    field("Username", username, USERNAME_HINT), field("Password", password, PASSWORD_HINT), field("Repeat password", confirm),
    roles ? field("Role", role) : null,
    h("div", { class: "actions" }, submit), status.el);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const problem = credentialsProblem(username.value, password.value, confirm.value);
    if (problem) return status.error(new Error(problem));
    const body = { username: username.value.trim(), password: password.value };
    if (roles) body.role = role.value;
    const r = await withBusy(submit, status, "Creating the account…", () => post("/api/users", body));
    if (r.ok) {
      form.reset();
      status.ok(`Created ${r.value.username}${r.value.role ? ` (${r.value.role === "admin" ? "administrator" : "member"})` : ""}.`);
      load();
    }
  });

  const ownBox = h("div");
  root.append(
    h("h1", {}, "Accounts"),
    section("Accounts on this server", table, listStatus.el, note),
    section("New account", form),
    ownBox,
  );
  load();
}
