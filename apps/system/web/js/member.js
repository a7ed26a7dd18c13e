// What a member sees: the apps it may open and its own password form.
import { get, seg } from "./api.js";
import { h, section, statusLine } from "./ui.js";
import { ownPasswordForm, hasAccountRoutes } from "./accounts.js";

export async function render(root, ctx) {
  const list = h("ul", { class: "plain", id: "member-apps" });
  const status = statusLine();
  const own = h("div");
  root.append(h("h1", {}, "Your apps"), section("Apps you can open", list, status.el), own);
  hasAccountRoutes(ctx).then((has) => has && own.replaceChildren(ownPasswordForm(ctx)));
  status.busy("Loading apps…");
  try {
    const apps = await get("/api/apps");
    status.clear();
    const open = (Array.isArray(apps) ? apps : apps.apps || []).filter((a) => a.hasFrontend !== false && a.namespace !== ctx.ownNamespace);
    list.replaceChildren(...open.map((a) => h("li", { dataset: { namespace: a.namespace } },
      h("a", { class: "button", href: `/apps/${seg(a.namespace)}/`, target: "_top" }, a.name || a.namespace),
      " ", h("span", { class: "muted small mono" }, a.namespace))));
    if (open.length === 0) list.append(h("li", { class: "muted" }, "No apps are installed for you yet."));
  } catch {
    // This server keeps its app list for administrators.
    status.clear();
    list.replaceChildren(h("li", { class: "muted" }, "Ask an administrator for the address of your apps (/apps/<name>/)."));
  }
}
