import { get, post } from "./api.js";
import { h, section, statusLine, withBusy, field, formatTime } from "./ui.js";

export function render(root) {
  const listStatus = statusLine();
  const tbody = h("tbody");
  const table = h("table", { class: "list", id: "users-table" },
    h("thead", {}, h("tr", {}, h("th", {}, "Username"), h("th", {}, "Created"))), tbody);

  async function load(message) {
    listStatus.busy("Loading accounts…");
    try {
      const r = await get("/api/users");
      const users = [...(r.users || [])].sort((a, b) => a.username.localeCompare(b.username));
      tbody.replaceChildren(...users.map((u) => h("tr", {}, h("td", { class: "mono" }, u.username), h("td", {}, formatTime(u.createdAt)))));
      if (message) listStatus.ok(message);
      else listStatus.clear();
    } catch (err) {
      listStatus.error(err);
    }
  }

  const username = h("input", { name: "username", autocomplete: "off", required: true });
  const password = h("input", { name: "password", type: "password", autocomplete: "new-password", required: true });
  const confirm = h("input", { name: "confirm", type: "password", autocomplete: "new-password", required: true });
  const submit = h("button", { type: "submit" }, "Create account");
  const status = statusLine();
  const form = h("form", { id: "create-user-form" },
    field("Username", username), field("Password", password), field("Repeat password", confirm),
    h("div", { class: "actions" }, submit), status.el);
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    if (password.value !== confirm.value) {
      status.error(new Error("the two passwords differ"));
      return;
    }
    const r = await withBusy(submit, status, "Creating the account…", () => post("/api/users", { username: username.value, password: password.value }));
    if (r.ok) {
      form.reset();
      status.ok(`Created ${r.value.username}.`);
      load();
    }
  });

  root.append(
    h("h1", {}, "Accounts"),
    section("Accounts on this server", table, listStatus.el,
      h("p", { class: "muted small" }, "Every account can manage the whole server. Accounts are shared by all nodes of a cluster and cannot be deleted.")),
    section("New account", form),
  );
  load();
}
